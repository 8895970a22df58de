// The pure rules of the downloader: Content-Range parsing, which errors are
// retried, the pause schedule, range splitting and size formatting.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "models/disk_space.h"
#include "models/download_errors.h"
#include "models/downloader.h"

namespace velmo::models {
namespace {

TEST(ContentRange, ParsesWellFormedValues) {
  // Both offsets are inclusive, so 100-199 describes 100 bytes.
  auto r = parseContentRange("bytes 100-199/1000");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->start, 100);
  EXPECT_EQ(r->end, 199);
  EXPECT_EQ(r->total, 1000);

  // These values exceed 32 bits, so a narrower integer anywhere in the parser would show here. The
  // range is the single last byte, at total - 1.
  auto big = parseContentRange("bytes 16817244383-16817244383/16817244384");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->total, 16817244384);
}

TEST(ContentRange, RefusesMalformedValues) {
  struct Case {
    const char* value;
    const char* message;  // nullptr: any number parser error
  };
  // The cases with a text fail on the shape of the value, the others on one of its numbers. The
  // last number, 99999999999999999999, is beyond the int64_t maximum and has to be refused, not
  // wrapped.
  const Case cases[] = {
      {"", "缺少 Content-Range"},
      {"items 0-1/2", "缺少 Content-Range"},
      {"bytes */1000", "无效的 Content-Range"},
      {"bytes 0-1", "无效的 Content-Range"},
      {"bytes 0-1/2/3", "无效的 Content-Range"},
      {"bytes 0-1-2/3", "无效的 Content-Range"},
      {"bytes a-1/2", nullptr},
      {"bytes 0-1/", nullptr},
      {"bytes 0-1/2x", nullptr},
      {"bytes 0-99999999999999999999/2", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseContentRange(c.value);
    ASSERT_FALSE(r.ok()) << c.value;
    // The guard is needed because comparing a std::string with a null pointer is undefined.
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.value;
    }
  }
}

TEST(RetryRules, RetriesServerTroubleAndNetworkButNotClientOrDiskErrors) {
  auto http = [](long status, const char* line) {
    base::HttpResponseHead head;
    head.status = status;
    head.statusLine = line;
    return downloadHttpError(head);
  };
  struct Case {
    base::Error error;
    bool retry;
  };
  // Among the 4xx codes listed, 408 and 429 are the retried ones. A plain error such as the
  // mismatched range is retried too, while file errors are not. Wrapping must not hide the cause:
  // the two "outer" errors differ only in what they wrap, and get opposite answers.
  const Case cases[] = {
      {http(408, "408 Request Timeout"), true},
      {http(429, "429 Too Many Requests"), true},
      {http(500, "500 Internal Server Error"), true},
      {http(503, "503 Service Unavailable"), true},
      {http(404, "404 Not Found"), false},
      {http(403, "403 Forbidden"), false},
      {http(416, "416 Range Not Satisfiable"), false},
      {http(200, "200 OK"), false},
      {base::Error("网络请求失败: 连接停滞", base::ErrorKind::Network), true},
      {unexpectedEndOfData(), true},
      {base::Error("模型仓库返回了不匹配的分片范围"), true},
      {base::fileError("打开", "/x", EACCES), false},
      {base::fileError("访问", "/x", ENOENT), false},
      {base::Error::wrap("outer", http(503, "503 Service Unavailable")), true},
      {base::Error::wrap("outer", base::fileError("写入", "/x", ENOSPC)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryableDownloadError(c.error), c.retry) << c.error.message();
  }
}

TEST(RetryRules, HttpErrorNamesTheStatusLine) {
  base::HttpResponseHead head;
  head.status = 404;
  head.statusLine = "404 Not Found";
  EXPECT_EQ(downloadHttpError(head).message(), "模型仓库返回 404 Not Found");
  // HTTP/2 answers have no reason phrase; the usual one is added.
  head.statusLine = "404";
  // Only the status line changed; the phrase comes from the status, still 404. Code 599 below has
  // no usual phrase, so nothing may be appended to it.
  EXPECT_EQ(downloadHttpError(head).message(), "模型仓库返回 404 Not Found");
  head.status = 599;
  head.statusLine = "599";
  EXPECT_EQ(downloadHttpError(head).message(), "模型仓库返回 599");
}

TEST(RetryRules, PausesDoubleUpToEightSeconds) {
  // Attempts count from 1, hence the index attempt - 1. Attempt 4 reaches 8000 ms by doubling;
  // attempt 5 would give 16000 and is capped.
  const int expected[] = {1000, 2000, 4000, 8000, 8000, 8000};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    EXPECT_EQ(downloadRetryDelay(attempt).count(), expected[attempt - 1]) << attempt;
  }
}

TEST(RetryRules, CancellingDuringAPauseEndsItWithTheContextError) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->cancel();
  });
  // An hour-long pause: if cancellation did not end it, the test would hang.
  auto waited = waitForRetry(*ctx, std::chrono::hours(1));
  // The join comes before the assertions because ASSERT_FALSE returns on failure, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is(base::ErrorKind::Canceled));
  EXPECT_TRUE(waitForRetry(*base::Context::background(), std::chrono::milliseconds(0)).ok());
}

TEST(SplitDownloadRanges, CutsTheSpanIntoEqualPiecesNamedByOffsets) {
  struct Case {
    // Here end is exclusive, while the second number of each expected pair is inclusive.
    int64_t start, end;
    int parts;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  // A piece is the span divided by parts, rounded up. For 0 to 10 in 4 parts that is 3 bytes,
  // which leaves one byte for the last piece, 9-9. A span of 3 bytes gives three pieces of 1 byte,
  // not four, and an empty or reversed span gives none.
  const Case cases[] = {
      {0, 10, 4, {{0, 2}, {3, 5}, {6, 8}, {9, 9}}},
      {7, 10, 4, {{7, 7}, {8, 8}, {9, 9}}},
      {0, 8, 4, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
      {100, 101, 4, {{100, 100}}},
      {5, 5, 4, {}},
      {6, 5, 4, {}},
  };
  for (const auto& c : cases) {
    auto ranges = splitDownloadRanges("/m/f.part", c.start, c.end, c.parts);
    // The sizes must match before the loop, which indexes c.ranges by the length of the result.
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.start << "-" << c.end;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, c.ranges[i].first);
      EXPECT_EQ(ranges[i].end, c.ranges[i].second);
      EXPECT_EQ(ranges[i].path, "/m/f.part.chunk-" + std::to_string(c.ranges[i].first) + "-" +
                                    std::to_string(c.ranges[i].second));
    }
  }
}

TEST(FormatBytes, ShowsSizesTheWayTheInterfaceDoes) {
  // Values below 10 of a unit get one decimal, larger ones none. The unit is chosen before
  // rounding: 10239 is 9.999 KB and shows as "10.0 KB", and 1048575 is still in KB and rounds to
  // "1024 KB". A negative count shows a dash.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
      {10239, "10.0 KB"},   {10240, "10 KB"},        {1048575, "1024 KB"},
      {1048576, "1.0 MB"},  {8LL << 30, "8.0 GB"},   {16LL << 30, "16 GB"},
      {-1, "—"},            {3416507232, "3.2 GB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(formatBytes(count), text) << count;
}

}  // namespace
}  // namespace velmo::models
