// The download progress stream: its lines (sorted keys, the runtime's
// escaping, the truncated percentage) and how it treats a slow reader.
#include "models/model_routes.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/stalled_client.h"

namespace velmo::models {
namespace {

TEST(ModelRoutes, ProgressLinesCarryATruncatedPercentage) {
  struct Case {
    int64_t completed, total;
    const char* line;
  };
  // Rounding would turn 2 of 3 into 67, and the last case into 100 with one byte still to come. A
  // total of 0 must give 0 percent without a division by zero.
  const Case cases[] = {
      {1, 3, R"({"completed":1,"percent":33,"total":3,"type":"progress"})"},
      {2, 3, R"({"completed":2,"percent":66,"total":3,"type":"progress"})"},
      {0, 0, R"({"completed":0,"percent":0,"total":0,"type":"progress"})"},
      {1, 1, R"({"completed":1,"percent":100,"total":1,"type":"progress"})"},
      {16817244383, 16817244384, R"({"completed":16817244383,"percent":99,"total":16817244384,"type":"progress"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressLine({c.completed, c.total}), std::string(c.line) + "\n");
}

TEST(ModelRoutes, EndLinesUseTheRuntimeEncoding) {
  EXPECT_EQ(doneLine(), "{\"type\":\"done\"}\n");
  EXPECT_EQ(errorLine("模型仓库返回 <403> & more"),
            "{\"error\":\"模型仓库返回 \\u003c403\\u003e \\u0026 more\",\"type\":\"error\"}\n");
}

TEST(ModelRoutes, ADownloadNeverWaitsForAClientThatReadsNothing) {
  constexpr int kRanges = 4;
  constexpr int kReportsPerRange = 2500;
  constexpr int64_t kTotal = kRanges * kReportsPerRange;
  auto request = http::Request::make("POST", "/v1/models/pull", {},
                                     std::make_unique<http::StringBodyReader>(R"({"model":"m"})"));
  ASSERT_TRUE(request.ok());
  std::promise<void> downloaded;
  // Four ranges report under one progress lock, as the downloader's do.
  auto pull = [&](const base::ContextPtr&, const std::string& id,
                  const models::ProgressCallback& onProgress) -> base::Result<void> {
    EXPECT_EQ(id, "m");
    std::mutex progressLock;
    int64_t completed = 0;
    {
      // The jthreads join when this vector leaves the inner block, so the promise is set only
      // after all 10000 reports have returned, and progressLock and completed outlive their users.
      std::vector<std::jthread> ranges;
      for (int r = 0; r < kRanges; ++r) {
        ranges.emplace_back([&] {
          for (int i = 0; i < kReportsPerRange; ++i) {
            // The lock covers the increment and the callback together, so reports arrive in rising
            // order.
            std::lock_guard lock(progressLock);
            onProgress({++completed, kTotal});
          }
        });
      }
    }
    downloaded.set_value();
    return {};
  };

  testing::StalledClient client;
  std::thread handler([&] { streamPull(client, **request, pull); });
  // The result is stored, not asserted here, so that a timeout still reaches release() and join().
  // Releasing comes first because the handler may still be held up by the client.
  bool finished = downloaded.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  client.release();
  handler.join();
  EXPECT_TRUE(finished) << "the download waited for the client";

  // The client missed reports, not the latest state or the end.
  std::vector<std::string> taken = client.taken();
  // Without two lines, the index taken.size() - 2 below would wrap around.
  ASSERT_GE(taken.size(), 2u);
  // Fewer than 10 lines for 10000 reports means that pending progress was replaced by newer
  // progress, not queued.
  EXPECT_LT(taken.size(), 10u);
  EXPECT_EQ(taken[taken.size() - 2], progressLine({kTotal, kTotal}));
  EXPECT_EQ(taken.back(), doneLine());
}

}  // namespace
}  // namespace velmo::models
