// Parallel downloads through the model mirror: four ranges after a probe,
// resumption from chunk files, faults on single ranges, verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "store_fixture.h"

namespace velmo::models {
namespace {

const char* kLite = "qwen3-1.7b-q4";
const char* kLiteFile = "Qwen3-1.7B-Q4_K_M.gguf";

class ParallelDownload : public StoreTest {
 protected:
  ParallelDownload() : content_(testing::randomBytes(9 * kMiB + 3, 7)) { serveWeights(kLite, content_); }
  int64_t size() const { return static_cast<int64_t>(content_.size()); }
  std::string chunkName(int64_t start, int64_t end) const {
    return std::string(kLiteFile) + ".part.chunk-" + std::to_string(start) + "-" + std::to_string(end);
  }
  std::string content_;
};

TEST_F(ParallelDownload, ProbesThenFetchesFourRangesAndInstallsTheVerifiedFile) {
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();

  EXPECT_EQ(readModelFile(kLiteFile), content_);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{kLiteFile});  // pieces removed

  auto stats = mirror_.stats();
  std::vector<std::string> ranges;
  for (const auto& r : stats["requests"]) {
    ranges.push_back(r["range"]);
    EXPECT_EQ(r["user_agent"], "Velmo/0.1 model-downloader");
    EXPECT_EQ(r["accept_encoding"], "identity");
    // Nothing beyond the downloader's own headers goes out.
    EXPECT_EQ(r["header_names"], nlohmann::json({"accept-encoding", "host", "range", "user-agent"}));
  }
  // 9 MiB + 3 bytes in four ranges of ⌈size / 4⌉ bytes.
  int64_t chunk = (size() + 3) / 4;
  std::vector<std::string> expected{"bytes=0-0"};
  for (int i = 0; i < 4; ++i) {
    expected.push_back("bytes=" + std::to_string(i * chunk) + "-" +
                       std::to_string(std::min(size(), (i + 1) * chunk) - 1));
  }
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0], expected[0]);
  std::sort(ranges.begin() + 1, ranges.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(ranges, expected);
  EXPECT_EQ(stats["bytes_sent"].get<int64_t>(), size() + 1);

  auto reports = log.reports();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().completed, 0);  // reported once before any request
  EXPECT_FALSE(log.overlapped());
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].total, size());
    if (i > 0) {
      EXPECT_GE(reports[i].completed, reports[i - 1].completed);
    }
  }
  EXPECT_EQ(reports.back().completed, size());
}

TEST_F(ParallelDownload, ResumesEveryRangeFromItsChunkFileAfterAnInterruption) {
  // Every range breaks after 300 KiB; the derived context stops the others,
  // then the next pull continues from the chunk files.
  mirror_.control({{"faults", {{{"kind", "drop"}, {"after", 300 * 1024}}}}});
  auto ctx = base::Context::withCancel(base::Context::background());
  store().setRetryDelay([ctx](int) {
    ctx->cancel();  // the first failed range ends this pull
    return std::chrono::milliseconds(0);
  });
  ProgressLog first;
  auto interrupted = store().pull(ctx, kLite, first.callback());
  ASSERT_FALSE(interrupted.ok());
  EXPECT_TRUE(interrupted.error().canceled());

  int64_t kept = 0;
  for (const auto& name : modelFiles()) {
    EXPECT_NE(name, kLiteFile);
    kept += static_cast<int64_t>(readModelFile(name).size());
  }
  EXPECT_GT(kept, 0);
  // Cut connections may still be counting at the mirror: look only at what
  // the next pull asks for.
  mirror_.control({{"clear_faults", true}, {"reset_stats", true}});
  store().setRetryDelay([](int) { return std::chrono::milliseconds(0); });
  ProgressLog second;
  auto resumed = pull(kLite, second);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  EXPECT_EQ(second.reports().front().completed, kept);
  // Nothing the chunk files held was fetched again (+1 for the probe byte).
  EXPECT_EQ(mirror_.bytesSent(), size() - kept + 1);
}

TEST_F(ParallelDownload, KeepsThePartPrefixAndSplitsOnlyWhatFollowsIt) {
  const int64_t prefix = 1 * kMiB;
  writeModelFile(std::string(kLiteFile) + ".part", content_.substr(0, prefix));
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  auto ranges = mirror_.rangesRequested();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0], "bytes=" + std::to_string(prefix) + "-" + std::to_string(prefix));
  EXPECT_EQ(log.reports().front().completed, prefix);
  EXPECT_EQ(mirror_.bytesSent(), size() - prefix + 1);
}

TEST_F(ParallelDownload, ReplacesAChunkLongerThanItsRangeAndSkipsCompleteOnes) {
  int64_t chunk = (size() + 3) / 4;
  // Range 0 complete, range 1 too long (garbage), others absent.
  writeModelFile(chunkName(0, chunk - 1), content_.substr(0, chunk));
  writeModelFile(chunkName(chunk, 2 * chunk - 1), std::string(chunk + 10, 'z'));
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  for (const auto& r : mirror_.rangesRequested()) {
    if (r != "bytes=0-0") {
      EXPECT_NE(r.rfind("bytes=0-", 0), 0u) << r;  // range 0 was not fetched
    }
  }
  EXPECT_EQ(mirror_.bytesSent(), size() - chunk + 1);
}

TEST_F(ParallelDownload, ARangeThatKeepsFailingEndsThePullWithItsOwnErrorNotACancellation) {
  int64_t chunk = (size() + 3) / 4;
  mirror_.control({{"faults", {{{"kind", "status"}, {"status", 503}, {"range_start", 2 * chunk}}}}});
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().message(), "模型分片连续中断，已保留进度，请重试: 模型仓库返回 503 Service Unavailable");
  EXPECT_FALSE(base::pathExists(modelPath(kLiteFile)));
  // The failing range paused after attempts 1 to 5, as did nothing else
  // that failed (the others finished or were cancelled).
  auto attempts = retryAttempts();
  EXPECT_EQ(std::count(attempts.begin(), attempts.end(), 5), 1);
}

TEST_F(ParallelDownload, ARangeRecoversAfterSomeServerErrorsWhileTheOthersCarryOn) {
  int64_t chunk = (size() + 3) / 4;
  mirror_.control(
      {{"faults", {{{"kind", "status"}, {"status", 503}, {"range_start", chunk}, {"times", 3}}}}});
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  EXPECT_EQ(retryAttempts(), (std::vector<int>{1, 2, 3}));
}

TEST_F(ParallelDownload, RangeAnsweredWithAnotherRangeIsRetriedThenReported) {
  mirror_.control({{"faults",
                    {{{"kind", "wrong_content_range"}, {"range_start", (size() + 3) / 4}}}}});
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().message(), "模型分片连续中断，已保留进度，请重试: 模型仓库返回了不匹配的分片范围");
}

TEST_F(ParallelDownload, ALocalFileErrorEndsThePullWithoutRetrying) {
  int64_t chunk = (size() + 3) / 4;
  // A directory where a chunk file belongs cannot be opened for writing.
  std::filesystem::create_directories(modelPath(chunkName(chunk, 2 * chunk - 1)) + "/inner");
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_FALSE(pulled.ok());
  EXPECT_TRUE(pulled.error().is(base::ErrorKind::FileSystem)) << pulled.error().message();
  EXPECT_NE(pulled.error().message().find(chunkName(chunk, 2 * chunk - 1)), std::string::npos);
  EXPECT_TRUE(retryAttempts().empty());
  EXPECT_FALSE(base::pathExists(modelPath(kLiteFile)));
}

TEST_F(ParallelDownload, DigestMismatchKeepsThePiecesAndInstallsNothing) {
  entry(kLite).sha256 = std::string(64, '0');
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().message(), "模型校验失败：" + testing::sha256Hex(content_));
  auto files = modelFiles();
  EXPECT_EQ(files.size(), 4u);  // the four chunks; no final, no assembling file
  for (const auto& f : files) EXPECT_NE(f.find(".part.chunk-"), std::string::npos) << f;

  // The next pull finds everything on disk and fails the same way without
  // downloading again (only the probe byte).
  int64_t served = mirror_.bytesSent();
  ProgressLog again;
  EXPECT_FALSE(pull(kLite, again).ok());
  EXPECT_EQ(mirror_.bytesSent() - served, 1);
}

TEST_F(ParallelDownload, ALeftoverAssemblingFileIsRebuiltFromThePieces) {
  writeModelFile(std::string(kLiteFile) + ".part.assembling", "stale and short");
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  EXPECT_EQ(modelFiles(), std::vector<std::string>{kLiteFile});
}

TEST_F(ParallelDownload, FollowsRedirectsToTheFileHost) {
  mirror_.control({{"faults", {{{"kind", "redirect"}}}}});
  ProgressLog log;
  ASSERT_TRUE(pull(kLite, log).ok());
  EXPECT_EQ(readModelFile(kLiteFile), content_);
}

TEST_F(ParallelDownload, CancellingStopsTheTransfersAndKeepsThePieces) {
  mirror_.control({{"rate", 2 * kMiB}});  // several seconds for the whole file
  auto ctx = base::Context::withCancel(base::Context::background());
  ProgressLog log;
  std::thread canceller([&] {
    while (log.reports().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx->cancel();
  });
  auto pulled = store().pull(ctx, kLite, log.callback());
  canceller.join();
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().message(), "context canceled");
  EXPECT_FALSE(base::pathExists(modelPath(kLiteFile)));
  int64_t kept = 0;
  for (const auto& name : modelFiles()) kept += static_cast<int64_t>(readModelFile(name).size());
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, size());
}

TEST_F(ParallelDownload, AStalledRangeIsDroppedAndResumed) {
  auto options = Store::downloadClientOptions();
  options.stallTimeout = std::chrono::seconds(1);
  store(options);
  int64_t chunk = (size() + 3) / 4;
  mirror_.control({{"faults", {{{"kind", "stall"}, {"after", 4096}, {"range_start", chunk}, {"times", 1}}}}});
  ProgressLog log;
  auto pulled = pull(kLite, log);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();
  EXPECT_EQ(readModelFile(kLiteFile), content_);
  EXPECT_FALSE(retryAttempts().empty());
  // The retry asked only for what was missing.
  auto ranges = mirror_.rangesRequested();
  EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                      "bytes=" + std::to_string(chunk + 4096) + "-" + std::to_string(2 * chunk - 1)),
            ranges.end());
}

}  // namespace
}  // namespace velmo::models
