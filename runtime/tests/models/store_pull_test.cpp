// Store::pull and Store::pullVision: which files a model needs, progress over all of them,
// early refusals, and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "store_fixture.h"

namespace velmo::models {
namespace {

const char* kBalanced = "qwen3.5-4b-q4";

// Serves both files of one model from the mirror before each test body. The sizes differ (409600
// and 153600 bytes), so a byte count in a report tells which file it belongs to.
class PullTest : public StoreTest {
 protected:
  PullTest() : weights_(testing::randomBytes(400 * 1024, 11)), projector_(testing::randomBytes(150 * 1024, 12)) {
    serveWeights(kBalanced, weights_);
    serveProjector(kBalanced, projector_);
  }
  const Model& balanced() { return entry(kBalanced); }
  std::string weights_;
  std::string projector_;
};

TEST_F(PullTest, ImageModelFetchesWeightsThenProjectorUnderOneTotal) {
  ProgressLog log;
  ASSERT_TRUE(pull(kBalanced, log).ok());
  EXPECT_EQ(readModelFile(balanced().filename), weights_);
  EXPECT_EQ(readModelFile(balanced().visionFilename), projector_);
  auto m = *store().get(kBalanced);
  EXPECT_TRUE(m.installed && m.visionInstalled);

  // 409600 + 153600 = 563200 bytes. The cast keeps the comparisons with the signed progress fields
  // signed.
  const int64_t total = static_cast<int64_t>(weights_.size() + projector_.size());
  auto reports = log.reports();
  ASSERT_GE(reports.size(), 2u);
  auto weightsDone = std::find_if(reports.begin(), reports.end(),
                                  [&](const Progress& p) { return p.completed == int64_t(weights_.size()); });
  // Must stop the test here: with weightsDone at end(), the check inside the loop would never run
  // and the test would pass without it.
  ASSERT_NE(weightsDone, reports.end());
  for (auto it = reports.begin(); it != reports.end(); ++it) {
    EXPECT_EQ(it->total, total);
    // After the report of exactly 409600 bytes, the count has to go on from there. A projector
    // that restarted at zero, or a second report of the boundary, fails here.
    if (it > weightsDone) {
      EXPECT_GT(it->completed, int64_t(weights_.size()));
    }
  }
  EXPECT_EQ(reports.back().completed, total);
  auto stats = mirror_.stats();
  // One request for each file, weights first. The count is asserted before the entries are
  // indexed.
  ASSERT_EQ(stats["requests"].size(), 2u);
  EXPECT_EQ(stats["requests"][0]["path"], "/" + mirrorPath(balanced().downloadUrl));
  EXPECT_EQ(stats["requests"][1]["path"], "/" + mirrorPath(balanced().visionUrl));
}

TEST_F(PullTest, InstalledModelNeedsNoRequestAndReportsOneOfOne) {
  // One byte stands in for each file: a pull goes by the presence of the final name and does not
  // compare sizes.
  writeModelFile(balanced().filename, "w");
  writeModelFile(balanced().visionFilename, "p");
  ProgressLog log;
  ASSERT_TRUE(pull(kBalanced, log).ok());
  ASSERT_EQ(log.reports().size(), 1u);
  EXPECT_EQ(log.reports()[0].completed, 1);
  EXPECT_EQ(log.reports()[0].total, 1);
  EXPECT_TRUE(mirror_.stats()["requests"].empty());
}

TEST_F(PullTest, OnlyMissingFilesCountTowardsTheTotal) {
  writeModelFile(balanced().filename, weights_);
  ProgressLog log;
  ASSERT_TRUE(pull(kBalanced, log).ok());
  // The weights already on disk are left out of the sum, so the total is 153600 and not 563200.
  EXPECT_EQ(log.reports().back().total, int64_t(projector_.size()));
  EXPECT_EQ(mirror_.stats()["requests"].size(), 1u);
}

TEST_F(PullTest, AFailedWeightsDownloadDoesNotStartTheProjector) {
  // A 403 ends the pull at once. The single request counted below rules out both a retry and a
  // request for the projector.
  mirror_.control({{"faults", {{{"kind", "status"}, {"status", 403}}}}});
  ProgressLog log;
  auto pulled = pull(kBalanced, log);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().message(), "模型仓库返回 403 Forbidden");
  EXPECT_EQ(mirror_.stats()["requests"].size(), 1u);
}

TEST_F(PullTest, RefusalsComeBeforeAnyRequest) {
  struct Case {
    const char* id;
    bool vision;
    const char* message;
  };
  // The vision rows show the order of the checks: an unknown id gets the "no image support"
  // answer, not "unknown model", and a model with image support is refused until its weights are
  // there.
  const Case cases[] = {
      {"no-such-model", false, "未知模型"},
      {"no-such-model", true, "该模型不支持图片"},
      {"qwen3-1.7b-q4", true, "该模型不支持图片"},
      {kBalanced, true, "请先下载模型"},
  };
  for (const auto& c : cases) {
    ProgressLog log;
    auto ctx = base::Context::background();
    auto r = c.vision ? store().pullVision(ctx, c.id, log.callback()) : store().pull(ctx, c.id, log.callback());
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
    EXPECT_TRUE(log.reports().empty());
  }
  EXPECT_TRUE(mirror_.stats()["requests"].empty());
}

TEST_F(PullTest, PullVisionFetchesOnlyTheProjector) {
  // The content is arbitrary, since pullVision asks only that the weights exist. They count in
  // neither the completed bytes nor the total.
  writeModelFile(balanced().filename, "weights already here");
  ProgressLog log;
  ASSERT_TRUE(store().pullVision(base::Context::background(), kBalanced, log.callback()).ok());
  EXPECT_EQ(readModelFile(balanced().visionFilename), projector_);
  EXPECT_EQ(log.reports().back().completed, int64_t(projector_.size()));
  EXPECT_EQ(log.reports().back().total, int64_t(projector_.size()));
}

TEST_F(PullTest, NotEnoughDiskSpaceFailsAtOnce) {
  // Changes the catalog entry before the pull reads it. Needed twice, 2^55 bytes make 2^56, and
  // divided by 2^30 that is the 67108864 GB of the message.
  entry(kBalanced).size = int64_t(1) << 55;  // more than any test machine has
  ProgressLog log;
  auto pulled = pull(kBalanced, log);
  ASSERT_FALSE(pulled.ok());
  // A parallel download needs the pieces and the assembled file side by side.
  EXPECT_EQ(pulled.error().message(), "磁盘空间不足：还需要约 67108864 GB 可用空间");
  EXPECT_TRUE(mirror_.stats()["requests"].empty());
}

TEST_F(PullTest, CancellingDuringARetryPauseEndsThePull) {
  // Unlike the 403 above, a 503 is retried, which brings the pull into the pause this test
  // cancels.
  mirror_.control({{"faults", {{{"kind", "status"}, {"status", 503}}}}});
  auto ctx = base::Context::withCancel(base::Context::background());
  // Atomic because the pull sets it while the canceller thread polls it.
  std::atomic<bool> pausing{false};
  store().setRetryDelay([&](int) {
    pausing = true;
    return std::chrono::hours(1);  // only cancellation can end this pause
  });
  // Started before the pull, which blocks this thread until it ends. Waiting for the flag makes
  // sure that the cancellation comes once the retry delay has been asked for, not before the first
  // request.
  std::thread canceller([&] {
    while (!pausing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx->cancel();
  });
  ProgressLog log;
  auto pulled = store().pull(ctx, kBalanced, log.callback());
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(pulled.ok());
  // The error is that of the context, not the 503 that led to the pause.
  EXPECT_EQ(pulled.error().message(), "context canceled");
}

}  // namespace
}  // namespace velmo::models
