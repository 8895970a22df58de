// A runtime killed in the middle of a download and started again on the same
// data directory goes on from the bytes it had written, for both download
// modes, and installs only the verified file.
#include <gtest/gtest.h>

#include <thread>

#include "models_fixture.h"

namespace velmo::testing {
namespace {

class KilledRuntime : public ModelsRuntime, public ::testing::WithParamInterface<size_t> {};

TEST_P(KilledRuntime, ResumesWithoutFetchingKeptBytesAgain) {
  const std::string content = randomBytes(GetParam(), 31);
  serveLite(content);
  startRuntime();
  mirror_.control({{"rate", 512 * 1024}});

  // Kill the runtime while the stream is still running.
  Response first = post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})", [&](const nlohmann::json& line) {
    if (line.value("completed", 0) < 256 * 1024) return true;
    killRuntime();
    return false;
  });
  ASSERT_FALSE(base::pathExists(modelsDir() + "/" + kLiteFile));
  const int64_t kept = bytesOfPieces();
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, int64_t(content.size()));

  mirror_.control({{"rate", 0}, {"reset_stats", true}});
  startRuntime();
  Response resumed = post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})");
  ASSERT_TRUE(resumed.body.ends_with("{\"type\":\"done\"}\n")) << resumed.body;
  EXPECT_EQ(base::readFile(modelsDir() + "/" + kLiteFile).value(), content);
  bool parallel = content.size() >= (8u << 20);
  EXPECT_EQ(mirror_.bytesSent(), int64_t(content.size()) - kept + (parallel ? 1 : 0));
  if (parallel) {
    EXPECT_EQ(resumed.lines.front()["completed"], kept);  // reported before any request
  } else {
    EXPECT_EQ(mirror_.rangesRequested(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  }
}

// Below 8 MiB one ".part" file is appended to; from 8 MiB on, four ranges.
INSTANTIATE_TEST_SUITE_P(BothModes, KilledRuntime, ::testing::Values(size_t{3} << 20, size_t{9} << 20));

}  // namespace
}  // namespace velmo::testing
