// A runtime killed outright (a crash, kill -9) while the real llama-server
// holds a loaded model: the engine must not run on without it.
#include <dirent.h>
#include <signal.h>

#include "chats_fixture.h"
#include "support/real_engine.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kModel[] = "qwen3.5-4b-q4";

// Neither ended nor a zombie: a killed child stays one until its new parent
// reaps it.
bool running(pid_t pid) {
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat ? stat->rfind(')') : std::string::npos;
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid ...": the name may hold spaces, so count from its end.
    size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close != std::string::npos && std::atoi(stat->c_str() + close + 4) == parent) found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

class KilledRuntimeRealEngine : public ChatsRuntime {
 protected:
  void SetUp() override {
    auto engine = realEngine();
    if (!engine) GTEST_SKIP() << "llama-server is not built (scripts/build-engine)";
    ASSERT_TRUE(base::ensureDir(home() + "/models").ok());
    ASSERT_EQ(::symlink(engine->model.c_str(), (home() + "/models/" + kVisionModelFile).c_str()), 0);
    startRuntime(engine->server);
  }
};

TEST_F(KilledRuntimeRealEngine, TakesTheEngineAlong) {
  ASSERT_EQ(request("PUT", "/v1/settings", R"({"context_length":8192})").status, 200);
  ASSERT_EQ(ask(createChat(kModel), "你好", nullptr, kModel).types().back(), "done");
  std::vector<pid_t> engines = childrenOf(runtime_->process().pid());
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_NE(base::readFile("/proc/" + std::to_string(engines[0]) + "/cmdline")->find("llama-server"),
            std::string::npos);

  runtime_->process().signal(SIGKILL);
  ASSERT_TRUE(runtime_->process().wait(10s));
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < deadline;) {
    gone = !running(engines[0]);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "llama-server outlived its runtime";
  if (!gone) ::kill(engines[0], SIGKILL);
}

}  // namespace
}  // namespace velmo::testing
