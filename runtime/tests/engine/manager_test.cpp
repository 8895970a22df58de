/*
 * Runs the engine manager against fake engines and checks the life of its child process from start
 * through reuse, restart, failure and cancellation to stop. The tests drive the manager through
 * ensureLoaded and Close, then compare two views of the result: what the manager reports
 * (childPid, port, Status) and what the outside shows, such as the start records written by the
 * fake, the log on disk and a probe of the process id. The temporary directory or fake is declared
 * before the manager that uses it, so the manager is destroyed first, while its script and log
 * directory still exist.
 */
#include "engine/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "fake_engine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmo::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::fastTimings;
using testing::processExists;

// The text ensureLoaded refuses with; Status words the same condition differently, so the two
// messages are checked separately.
constexpr const char* kNotInstalled = "本地推理引擎尚未安装，请在设置中配置 llama-server";

// The whole list is compared, so the order counts as well as the values. The manager picks the
// port, which is why callers load first and then pass manager->port().
std::vector<std::string> expectedArgs(const std::string& model, int port, int ctx, const std::string& vision = "") {
  std::vector<std::string> args = {"--model", model, "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--ctx-size", std::to_string(ctx), "--jinja", "--n-gpu-layers", "99",
                                   "--no-webui"};
  // The projector pair comes last, and an empty path adds no flag at all rather than a flag with
  // an empty value.
  if (!vision.empty()) {
    args.push_back("--mmproj");
    args.push_back(vision);
  }
  return args;
}

TEST(EngineManager, MissingEngineIsReportedAndRefused) {
  velmo::testing::TempDir empty;
  // Declared outside the block so that it outlives the changed PATH, which is needed only while
  // New searches.
  std::shared_ptr<Manager> searched;
  {
    // An empty directory as the entire PATH keeps a llama-server installed on the test machine
    // from being found.
    velmo::testing::ScopedEnv path("PATH", empty.path().c_str());
    searched = Manager::New("", empty.file("logs"));
  }
  EXPECT_EQ(searched->bin(), "");

  auto configured = Manager::New(empty.file("no-such-llama-server"), empty.file("logs"));
  // An engine that the search did not find and a configured path that does not exist must look the
  // same to callers.
  for (auto* manager : {searched.get(), configured.get()}) {
    EXPECT_FALSE(manager->Available());
    EngineStatus status = manager->Status();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.message, "未找到 llama-server，请设置 VELMO_LLAMA_SERVER");
    EXPECT_EQ(status.activeModel, "");
    auto loaded = manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), kNotInstalled);
  }
  EXPECT_EQ(configured->port(), 0);  // no child, no port
  EXPECT_EQ(configured->baseURL(), "");
}

TEST(EngineManager, StartsOnceWithExactArgumentsAndReuses) {
  FakeEngine fake;
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  auto ctx = base::Context::background();
  auto loaded = manager->ensureLoaded(*ctx, "qwen3-4b-q4", "/models/q.gguf", "", 8192);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "http://127.0.0.1:" + std::to_string(manager->port()));
  pid_t pid = manager->childPid();
  // Same model, path, projector and context size as before, so this must return the running
  // child's URL and leave a single start on record.
  auto reused = manager->ensureLoaded(*ctx, "qwen3-4b-q4", "/models/q.gguf", "", 8192);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(*reused, *loaded);
  EXPECT_EQ(manager->childPid(), pid);
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0], expectedArgs("/models/q.gguf", manager->port(), 8192));
  EXPECT_EQ(manager->Status().activeModel, "qwen3-4b-q4");

  std::string log = base::joinPath(fake.logDir(), "engine.log");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask removes the file-type bits that stat puts in st_mode, leaving only the permissions:
  // owner only for the log, and likewise for its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fake.logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(base::readFile(log)->find("fake-engine: started with --model /models/q.gguf"), std::string::npos);

  ASSERT_TRUE(manager->Close().ok());
  // processExists also counts zombies, so this holds only if Close has reaped the child and not
  // merely signalled it.
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(manager->Status().activeModel, "");
}

// Each step differs from the one before in a single setting, so a restart can be traced to that
// setting. Removing the projector is a step of its own because the old child would still answer,
// but with an argument that is no longer wanted.
TEST(EngineManager, RestartsWhenAnArgumentChanges) {
  FakeEngine fake;
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  auto ctx = base::Context::background();
  struct Step {
    const char* model;
    const char* vision;
    int contextLength;
  } steps[] = {
      {"gemma-3-4b", "", 8192},
      {"gemma-3-4b", "", 32768},               // context size
      {"gemma-3-4b", "/models/mmproj.gguf", 32768},  // image projector added
      {"gemma-3-4b", "", 32768},               // and removed
      {"qwen3-4b-q4", "", 32768},              // model
  };
  // processExists is false for 0, so the first round passes the check on the previous child
  // without a special case.
  pid_t previous = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::string path = std::string("/models/") + s.model + ".gguf";
    ASSERT_TRUE(manager->ensureLoaded(*ctx, s.model, path, s.vision, s.contextLength).ok()) << i;
    // The old child must be gone by the time ensureLoaded returns, so two models are not left in
    // memory together.
    EXPECT_FALSE(processExists(previous)) << i;
    previous = manager->childPid();
    auto starts = fake.starts();
    // One new record per step: after the step with i = 2 there must be three. It also guards
    // starts.back() against an empty list.
    ASSERT_EQ(starts.size(), i + 1);
    EXPECT_EQ(starts.back(), expectedArgs(path, manager->port(), s.contextLength, s.vision)) << i;
  }
  // Each child's output is appended, none truncated.
  std::string log = *base::readFile(base::joinPath(fake.logDir(), "engine.log"));
  size_t count = 0;
  // Counts the start lines by searching again one character past the last hit. Five steps must
  // give five; a log truncated at each start would give one.
  for (size_t at = log.find("fake-engine: started"); at != std::string::npos; at = log.find("fake-engine: started", at + 1)) ++count;
  EXPECT_EQ(count, std::size(steps));
}

TEST(EngineManager, ChildThatDiedIsReplacedOnNextLoad) {
  FakeEngine fake;
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  auto ctx = base::Context::background();
  ASSERT_TRUE(manager->ensureLoaded(*ctx, "m", "/m.gguf", "", 8192).ok());
  pid_t first = manager->childPid();
  ::kill(first, SIGKILL);
  while (processExists(first)) std::this_thread::sleep_for(10ms);
  // No load has been asked for since the kill, so the manager must have noticed the death by
  // itself. The wait above ends only once the child is reaped, as a zombie still counts as
  // existing.
  EXPECT_EQ(manager->Status().activeModel, "");
  EXPECT_EQ(manager->port(), 0);
  ASSERT_TRUE(manager->ensureLoaded(*ctx, "m", "/m.gguf", "", 8192).ok());
  EXPECT_NE(manager->childPid(), first);
  EXPECT_EQ(fake.starts().size(), 2u);
}

// One way for a start to fail: the script that makes the fake behave so, and the exact message
// expected from ensureLoaded.
struct StartFailure {
  const char* name;
  const char* script;
  const char* message;
  // Long enough that a child which exits is reported by its exit; only the case that waits for the
  // time-out shortens it.
  std::chrono::milliseconds readyTimeout = 10s;
};

class EngineStartFailures : public ::testing::TestWithParam<StartFailure> {};

TEST_P(EngineStartFailures, GiveTheMessageAndLeaveNoChild) {
  EngineTimings timings = fastTimings();
  timings.readyTimeout = GetParam().readyTimeout;
  // The child that ignores the interrupt makes the manager wait out this whole period before it
  // can kill, so a short one keeps the test quick.
  timings.stopGrace = 300ms;
  FakeEngine fake(GetParam().script);
  auto manager = Manager::New(fake.bin(), fake.logDir(), timings);
  auto loaded = manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), GetParam().message);
  // In the time-out case the child is still running when the load gives up, so this also shows
  // that the failed load stopped it.
  EXPECT_EQ(manager->childPid(), 0);
  EXPECT_EQ(manager->Status().activeModel, "");
}

// A non-zero exit puts its status in the message (3 gives "exit status 3"), while status 0 has a
// wording of its own. ExitsWhileLoading ends after 300 ms, far inside its 10 s limit, so the exit
// must be noticed during the wait for readiness.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineStartFailures,
    ::testing::Values(
        StartFailure{"ExitsWithStatus", R"({"exit_at_start": 3})",
                     "推理引擎启动失败: exit status 3，请查看 engine.log"},
        StartFailure{"ExitsCleanly", R"({"exit_at_start": 0})", "推理引擎启动后立即退出，请查看 engine.log"},
        StartFailure{"ExitsWhileLoading", R"({"ready_after_ms": -1, "exit_after_ms": 300, "exit_status": 2})",
                     "推理引擎启动失败: exit status 2，请查看 engine.log"},
        StartFailure{"NeverReady", R"({"ready_after_ms": -1, "ignore_sigint": true})", "模型加载超时", 1500ms}),
    [](const ::testing::TestParamInfo<StartFailure>& p) { return std::string(p.param.name); });

TEST(EngineManager, StartErrorsAreReturnedUnchanged) {
  FakeEngine fake;
  std::string notExecutable = base::joinPath(fake.dir(), "plain-file");
  // A file written this way has no execute permission, so the start itself fails although the path
  // exists.
  FakeEngine::write(notExecutable, "not a program");
  auto manager = Manager::New(notExecutable, fake.logDir(), fastTimings());
  EXPECT_TRUE(manager->Available());  // it exists, so it is reported as there
  auto loaded = manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "启动 " + notExecutable + " 失败: 没有访问权限");
  EXPECT_EQ(manager->childPid(), 0);

  // A logs path that cannot be a directory: the file-system error, no start.
  std::string blocker = base::joinPath(fake.dir(), "blocker");
  // With a regular file in the parent's place, the logs directory below it cannot be created.
  FakeEngine::write(blocker, "");
  auto blocked = Manager::New(fake.bin(), base::joinPath(blocker, "logs"), fastTimings());
  auto noLog = blocked->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
  ASSERT_FALSE(noLog.ok());
  EXPECT_TRUE(noLog.error().is(base::ErrorKind::FileSystem)) << noLog.error().message();
  // The log directory has to be ready before the engine is launched, so its failure must leave no
  // start on record.
  EXPECT_TRUE(fake.starts().empty());
}

TEST(EngineManager, CancelledLoadKeepsTheChildForTheNextQuestion) {
  FakeEngine fake(R"({"ready_after_ms": 1500})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  auto ctx = base::Context::withCancel(base::Context::background());
  // ensureLoaded blocks its caller, so the cancel comes from a second thread, 300 ms into a load
  // that needs at least 1500 ms.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  auto loaded = manager->ensureLoaded(*ctx, "m", "/m.gguf", "", 8192);
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // joinable thread would end the whole process.
  canceller.join();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().is(base::ErrorKind::Canceled));
  pid_t pid = manager->childPid();
  EXPECT_TRUE(processExists(pid));

  // Once it is ready, the same question reuses it instead of starting anew.
  while (!manager->healthy()) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192).ok());
  EXPECT_EQ(manager->childPid(), pid);
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST(EngineManager, QuestionWaitingForAnotherLoadCanBeCancelled) {
  FakeEngine fake(R"({"ready_after_ms": 3000})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  std::thread loader([&] { (void)manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192); });
  // The child has started, so the loader holds the lock for its load.
  while (fake.starts().empty()) std::this_thread::sleep_for(10ms);
  // 200 ms is well short of the 3000 ms the first load needs, so this request runs out of time
  // while still waiting its turn.
  auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
  auto waited = manager->ensureLoaded(*ctx, "other", "/o.gguf", "", 8192);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().canceled());
  loader.join();
  // The second model left no start, so giving up in the queue neither launched an engine nor
  // replaced the one being loaded.
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST(EngineManager, CloseKillsAChildThatIgnoresInterrupt) {
  FakeEngine fake(R"({"ignore_sigint": true})");
  EngineTimings timings = fastTimings();
  timings.stopGrace = 300ms;
  auto manager = Manager::New(fake.bin(), fake.logDir(), timings);
  ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192).ok());
  pid_t pid = manager->childPid();
  // Needing a kill after the 300 ms grace period still counts as a successful Close.
  ASSERT_TRUE(manager->Close().ok());
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(manager->childPid(), 0);
  EXPECT_TRUE(manager->Close().ok());  // nothing left to stop
}

TEST(EngineManager, DestroyingTheManagerStopsTheChild) {
  FakeEngine fake;
  // Kept outside the block so the process can be probed after the manager is gone; there is no
  // Close call, so the destructor has to do the stopping.
  pid_t pid = 0;
  {
    auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
    ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192).ok());
    pid = manager->childPid();
  }
  EXPECT_FALSE(processExists(pid));
}

}  // namespace
}  // namespace velmo::engine
