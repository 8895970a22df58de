// Sequential downloads: small files, servers without ranges, the ".part"
// file, the probe's complaints and the retry limit.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace velmo::models {
namespace {

const char* kLite = "qwen3-1.7b-q4";
const char* kLiteFile = "Qwen3-1.7B-Q4_K_M.gguf";
const std::string kPart = std::string(kLiteFile) + ".part";

class SequentialDownload : public StoreTest {
 protected:
  // Sets the size and digest in the catalog entry as well as the mirror's content, so it has to
  // run before the first pull, which creates the store from that catalog.
  void serve(size_t size) {
    content_ = testing::randomBytes(size, 3);
    serveWeights(kLite, content_);
  }
  int64_t size() const { return static_cast<int64_t>(content_.size()); }
  std::string content_;
};

TEST_F(SequentialDownload, SmallFileComesInOneRequestWithoutAProbe) {
  serve(700 * 1024);
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{kLiteFile});
  // The single empty string stands for one request without a Range header. The 9 MiB tests below
  // see a "bytes=0-0" probe first.
  EXPECT_EQ(mirror_.rangesRequested(), std::vector<std::string>{""});
  auto reports = log.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().completed, size());
  EXPECT_EQ(reports.back().total, size());
}

TEST_F(SequentialDownload, ResumesAnInterruptedFileWithAnOpenRange) {
  serve(700 * 1024);
  mirror_.control({{"faults", {{{"kind", "drop"}, {"after", 200000}, {"times", 1}}}}});
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  // The break leaves bytes 0 to 199999 on disk, so the second request starts at 200000. The 516800
  // bytes it brings add up with them to the 716800 of the file, which is why bytesSent equals
  // size().
  EXPECT_EQ(mirror_.rangesRequested(), (std::vector<std::string>{"", "bytes=200000-"}));
  EXPECT_EQ(mirror_.bytesSent(), size());
  EXPECT_EQ(retryAttempts(), std::vector<int>{1});
}

TEST_F(SequentialDownload, AResumeAnsweredFromAnotherOffsetIsAFailedAttempt) {
  serve(700 * 1024);
  // The second fault answers the resume from offset 0. Appending that body would put the start of
  // the file at position 200000.
  mirror_.control({{"faults",
                    {{{"kind", "drop"}, {"after", 200000}, {"times", 1}},
                     {{"kind", "range_from"}, {"from", 0}, {"range_start", 200000}, {"times", 1}}}}});
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  // The same offset is asked for twice, which shows that nothing from the wrong answer was added
  // to the part file.
  EXPECT_EQ(mirror_.rangesRequested(), (std::vector<std::string>{"", "bytes=200000-", "bytes=200000-"}));
  EXPECT_EQ(retryAttempts(), (std::vector<int>{1, 2}));
}

TEST_F(SequentialDownload, ServerWithoutRangesIsReadWholeAndRestartedAfterABreak) {
  serve(9 * kMiB);
  mirror_.control({{"faults",
                    {{{"kind", "ignore_ranges"}}, {{"kind", "drop"}, {"after", 3 * kMiB}, {"range_start", 0}, {"times", 1}},
                     {{"kind", "drop"}, {"after", 2 * kMiB}, {"times", 1}}}}});
  // The probe "bytes=0-0" gets the whole file cut at 3 MiB (closed unread);
  // the plain GET breaks after 2 MiB; the resume gets 200 and starts over.
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  // The third request still asks for the rest from 2 MiB, but the answer is the whole file. The 2
  // MiB already written must be discarded first, or the content would be shifted and fail its
  // digest.
  EXPECT_EQ(mirror_.rangesRequested(),
            (std::vector<std::string>{"bytes=0-0", "", "bytes=" + std::to_string(2 * kMiB) + "-"}));
  EXPECT_EQ(modelFiles(), std::vector<std::string>{kLiteFile});
}

TEST_F(SequentialDownload, AFullLengthPartIsVerifiedAndMovedWithoutNetwork) {
  // The two sizes cover both paths, the plain GET and the one that would start with a probe.
  for (size_t size : {300 * 1024ul, 9 * kMiB}) {
    serve(size);
    writeModelFile(kPart, content_);
    ProgressLog log;
    ASSERT_TRUE(pull(kLite, log).ok()) << size;
    EXPECT_EQ(readModelFile(kLiteFile), content_);
    EXPECT_FALSE(base::pathExists(modelPath(kPart)));
    EXPECT_TRUE(mirror_.rangesRequested().empty()) << size;
    // Removes the installed file, so that the second size starts from its part file alone.
    ASSERT_TRUE(store().deleteModel(kLite).ok());
    store_.reset();  // the next size needs a store with the new catalog
  }
}

TEST_F(SequentialDownload, APartLongerThanTheFileIsFetchedAnew) {
  serve(300 * 1024);
  writeModelFile(kPart, content_ + "extra bytes");
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  // A resume would have asked for "bytes=307211-", past the end of a 307200-byte file. The plain
  // request shows that the oversized part was not continued.
  EXPECT_EQ(mirror_.rangesRequested(), std::vector<std::string>{""});
}

TEST_F(SequentialDownload, NotFoundIsReportedAfterOneAttempt) {
  for (size_t size : {300 * 1024ul, 9 * kMiB}) {  // plain GET, then the probe
    serve(size);
    // The mirror is reset in each round so that the count of one request below belongs to this
    // size alone.
    mirror_.control({{"reset", true}, {"faults", {{{"kind", "status"}, {"status", 404}}}}});
    ProgressLog log;
    auto pulled = pull(kLite, log);
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().message(), "模型仓库返回 404 Not Found");
    EXPECT_EQ(mirror_.rangesRequested().size(), 1u) << size;
    EXPECT_TRUE(retryAttempts().empty());
    store_.reset();
  }
}

TEST_F(SequentialDownload, ProbeComplaintsAreRetriedSixTimesThenWrapped) {
  serve(9 * kMiB);
  struct Case {
    nlohmann::json fault;
    std::string message;
  };
  // The faults have no "times" limit, so each attempt meets the same complaint. In the first case
  // the catalog says 9437184 bytes and the mirror reports 9437189.
  const Case cases[] = {
      {{{"kind", "size_delta"}, {"delta", 5}},
       "连接模型仓库连续中断，请重试: 模型文件大小已变化：目录为 " + std::to_string(9 * kMiB) + "，远端为 " +
           std::to_string(9 * kMiB + 5)},
      {{{"kind", "wrong_content_range"}}, "连接模型仓库连续中断，请重试: 模型仓库返回了无效的分片范围"},
      {{{"kind", "status"}, {"status", 503}}, "连接模型仓库连续中断，请重试: 模型仓库返回 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    mirror_.control({{"reset", true}, {"faults", {c.fault}}});
    // The store is reused across the cases and its recorder keeps appending, so without this the
    // second case would see the attempts of the first as well.
    delays_.clear();
    ProgressLog log;
    auto pulled = pull(kLite, log);
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().message(), c.message);
    EXPECT_EQ(mirror_.rangesRequested(), std::vector<std::string>(6, "bytes=0-0"));
    // Six probes have five pauses between them; the last failure is reported without another
    // pause.
    EXPECT_EQ(retryAttempts(), (std::vector<int>{1, 2, 3, 4, 5}));
  }
}

TEST_F(SequentialDownload, ConnectionThatKeepsBreakingKeepsTheProgress) {
  serve(700 * 1024);
  mirror_.control({{"faults", {{{"kind", "drop"}, {"after", 1000}}}}});
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_FALSE(pulled.ok());
  // Searching backwards from position 0 makes this a prefix test. The text after it comes from the
  // network error and is left open.
  EXPECT_EQ(pulled.error().message().rfind("模型下载连续中断，已保留进度，请重试: ", 0), 0u)
      << pulled.error().message();
  EXPECT_EQ(readModelFile(kPart), content_.substr(0, 6000));  // six attempts of 1000 bytes
}

TEST_F(SequentialDownload, DigestMismatchLeavesThePartUntouched) {
  serve(300 * 1024);
  // This must follow serve(), which stores the true digest, and precede the pull, which creates
  // the store.
  entry(kLite).sha256 = std::string(64, 'f');
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_FALSE(pulled.ok());
  // The message carries the digest of the bytes received, not the one the catalog expected.
  EXPECT_EQ(pulled.error().message(), "模型校验失败：" + testing::sha256Hex(content_));
  EXPECT_FALSE(base::pathExists(modelPath(kLiteFile)));
  EXPECT_EQ(readModelFile(kPart), content_);
}

}  // namespace
}  // namespace velmo::models
