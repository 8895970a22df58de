// A runtime killed outright (a crash, kill -9) while the real llama-server
// holds a loaded model: the engine must not run on without it.
#include <signal.h>

#include "chats_fixture.h"
#include "support/real_engine.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kModel[] = "qwen3.5-4b-q4";

class KilledRuntimeRealEngine : public ChatsRuntime {
 protected:
  void SetUp() override {
    auto engine = realEngine();
    // GTEST_SKIP returns from SetUp, so the empty engine below is never dereferenced, and the test
    // body does not run.
    if (!engine) GTEST_SKIP() << "llama-server is not built (scripts/build-engine)";
    ASSERT_TRUE(base::ensureDir(home() + "/models").ok());
    ASSERT_EQ(::symlink(engine->model.c_str(), (home() + "/models/" + kVisionModelFile).c_str()), 0);
    startRuntime(engine->server);
  }
};

TEST_F(KilledRuntimeRealEngine, TakesTheEngineAlong) {
  ASSERT_EQ(request("PUT", "/v1/settings", R"({"context_length":8192})").status, 200);
  ASSERT_EQ(ask(createChat(kModel), "你好", nullptr, kModel).types().back(), "done");
  // Taken while the runtime lives: once it is dead, its orphan has another parent and can't be
  // found through this pid.
  std::vector<pid_t> engines = childrenOf(runtime_->process().pid());
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_NE(base::readFile("/proc/" + std::to_string(engines[0]) + "/cmdline")->find("llama-server"),
            std::string::npos);

  // SIGKILL can't be caught, so no shutdown code of the runtime gets to stop the engine.
  runtime_->process().signal(SIGKILL);
  ASSERT_TRUE(runtime_->process().wait(10s));
  bool gone = false;
  // The engine is the runtime's child, not this test's, so its end is polled for, every 20 ms for
  // up to 10 s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < deadline;) {
    gone = !runningProcess(engines[0]);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "llama-server outlived its runtime";
  // Reached even on failure, since EXPECT_TRUE does not return; a surviving engine is not left
  // behind.
  if (!gone) ::kill(engines[0], SIGKILL);
}

}  // namespace
}  // namespace velmo::testing
