/*
 * Drives the engine manager against FakeEngine, a scripted server whose JSON script decides when
 * it becomes ready, exits, dies of a signal or ignores an interrupt. A test typically builds a
 * Manager from the fake's binary and home directory, calls ensureLoaded, and then compares the
 * returned result with the manager's own view (childPid, socketPath, status) and with what the
 * child left behind: its recorded starts, engine.log and the socket file. fastTimings() supplies
 * the timings, and tests that depend on a timeout override single fields. No state is shared
 * between tests, as each builds its own manager and directories.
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

// The refusal that ensureLoaded returns. status() words the same condition differently, so the
// tests compare the two texts separately.
constexpr const char* kNotInstalled = "本地推理引擎尚未安装，请在设置中配置 llama-server";

// Rebuilds the child's whole command line. It is compared as a vector, so order counts: a moved,
// added or missing flag fails the test. Without a vision file the list has 14 entries, with one it
// has 16.
std::vector<std::string> expectedArgs(const std::string& model, const std::string& socket, int ctx,
                                      const std::string& vision = "") {
  std::vector<std::string> args = {"--model", model, "--host", socket, "--ctx-size", std::to_string(ctx),
                                   "--jinja", "--n-gpu-layers", "99", "--no-webui"};
  // The projector pair belongs between --no-webui and --parallel. Appending it after the last
  // flags would no longer match what the child records.
  if (!vision.empty()) {
    args.push_back("--mmproj");
    args.push_back(vision);
  }
  for (const char* arg : {"--parallel", "1", "--cache-ram", "0"}) args.push_back(arg);
  return args;
}

TEST(EngineManager, MissingEngineIsReportedAndRefused) {
  velmo::testing::TempDir empty;
  std::shared_ptr<Manager> searched;
  {
    // PATH names an empty directory while the manager is created, so a llama-server installed on
    // the test machine cannot be picked up through it.
    velmo::testing::ScopedEnv path("PATH", empty.path().c_str());
    searched = Manager::create("", empty.path());
  }
  EXPECT_EQ(searched->bin(), "");

  // Created under the machine's normal PATH, yet it must be unavailable as well: a configured path
  // that does not exist is not replaced by a search.
  auto configured = Manager::create(empty.file("no-such-llama-server"), empty.path());
  for (auto* manager : {searched.get(), configured.get()}) {
    EXPECT_FALSE(manager->available());
    EngineStatus status = manager->status();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.message, "未找到 llama-server，请设置 VELMO_LLAMA_SERVER");
    EXPECT_EQ(status.activeModel, "");
    auto loaded = manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), kNotInstalled);
  }
  EXPECT_EQ(configured->socketPath(), "");  // no child, no socket
}

TEST(EngineManager, StartsOnceWithExactArgumentsAndReuses) {
  FakeEngine fake;
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  auto ctx = base::Context::background();
  auto loaded = manager->ensureLoaded(*ctx, "qwen3-4b-q4", "/models/q.gguf", "", 8192);
  ASSERT_TRUE(loaded.ok());
  const std::string socket = base::joinPath(fake.home(), "engine/engine.sock");
  EXPECT_EQ(loaded->socketPath, socket);
  pid_t pid = manager->childPid();
  // The same arguments again, so no new process may appear. The child handle, the pid and the
  // number of recorded starts must all agree on that.
  auto reused = manager->ensureLoaded(*ctx, "qwen3-4b-q4", "/models/q.gguf", "", 8192);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->child, loaded->child);
  EXPECT_EQ(manager->childPid(), pid);
  // Fatal on purpose, because the next line indexes the first start.
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0], expectedArgs("/models/q.gguf", socket, 8192));
  EXPECT_EQ(manager->status().activeModel, "qwen3-4b-q4");

  std::string log = base::joinPath(fake.logDir(), "engine.log");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask keeps only the permission bits and drops the file type. The log is readable and
  // writable by its owner alone, and its directory is closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fake.logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(base::readFile(log)->find("fake-engine: started with --model /models/q.gguf"), std::string::npos);

  ASSERT_TRUE(manager->close().ok());
  // Checked without waiting, so close() may return only once the process is really gone.
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(manager->status().activeModel, "");
  EXPECT_FALSE(base::pathExists(socket)) << "the socket outlived the engine";
}

// Each step differs from the one before in a single setting, and the model step changes the path
// along with the id. Every step must therefore cost exactly one new start, which is why step i
// expects i + 1 records.
TEST(EngineManager, RestartsWhenAnArgumentChanges) {
  FakeEngine fake;
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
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
  // Zero means no child yet. It lets the first step run through the same check as the later ones.
  pid_t previous = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::string path = std::string("/models/") + s.model + ".gguf";
    ASSERT_TRUE(manager->ensureLoaded(*ctx, s.model, path, s.vision, s.contextLength).ok()) << i;
    // The old child must be gone by the time ensureLoaded returns, not merely told to stop, so two
    // engines are never left side by side.
    EXPECT_FALSE(processExists(previous)) << i;
    previous = manager->childPid();
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), i + 1);
    EXPECT_EQ(starts.back(), expectedArgs(path, manager->socketPath(), s.contextLength, s.vision)) << i;
  }
  // Each child's output is appended, none truncated.
  std::string log = *base::readFile(base::joinPath(fake.logDir(), "engine.log"));
  // The five steps must leave five start lines. If a restart truncated the log, only the lines
  // written after the last truncation would be counted.
  size_t count = 0;
  for (size_t at = log.find("fake-engine: started"); at != std::string::npos; at = log.find("fake-engine: started", at + 1)) ++count;
  EXPECT_EQ(count, std::size(steps));
}

// SIGKILL gives the child no chance to clean up, so clearing the active model and removing the
// socket file fall to the manager.
TEST(EngineManager, ChildThatDiedIsReplacedOnNextLoad) {
  FakeEngine fake;
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  auto ctx = base::Context::background();
  ASSERT_TRUE(manager->ensureLoaded(*ctx, "m", "/m.gguf", "", 8192).ok());
  pid_t first = manager->childPid();
  ::kill(first, SIGKILL);
  while (processExists(first)) std::this_thread::sleep_for(10ms);
  // No load was requested since the kill, so these answers cannot be a side effect of a restart:
  // the manager has to notice the death by itself.
  EXPECT_EQ(manager->status().activeModel, "");
  EXPECT_EQ(manager->socketPath(), "");
  EXPECT_FALSE(base::pathExists(base::joinPath(fake.home(), "engine/engine.sock")));
  ASSERT_TRUE(manager->ensureLoaded(*ctx, "m", "/m.gguf", "", 8192).ok());
  EXPECT_NE(manager->childPid(), first);
  EXPECT_EQ(fake.starts().size(), 2u);
}

// What the user reads when the engine cannot start: what happened, in words,
// and engine.log's full path ("{log}" below).
struct StartFailure {
  const char* name;
  // JSON handed to FakeEngine that makes this start fail.
  const char* script;
  // Must contain the placeholder: the test passes the result of find() straight to replace(),
  // which throws std::out_of_range when given npos.
  const char* message;
  // Long enough that a child which exits is reported for its exit and not for a timeout. Only the
  // NeverReady case shortens it.
  std::chrono::milliseconds readyTimeout = 10s;
};

class EngineStartFailures : public ::testing::TestWithParam<StartFailure> {};

TEST_P(EngineStartFailures, SayWhatHappenedAndLeaveNoChild) {
  EngineTimings timings = fastTimings();
  timings.readyTimeout = GetParam().readyTimeout;
  // Matters for the child that ignores SIGINT: the manager has to sit out this grace period before
  // it can stop it by force.
  timings.stopGrace = 300ms;
  FakeEngine fake(GetParam().script);
  auto manager = Manager::create(fake.bin(), fake.home(), timings);
  auto loaded = manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
  ASSERT_FALSE(loaded.ok());
  std::string expected = GetParam().message;
  // The log path depends on the fake's temporary directory, so it can be filled in only here and
  // not in the parameter table.
  expected.replace(expected.find("{log}"), 5, base::joinPath(fake.logDir(), "engine.log"));
  EXPECT_EQ(loaded.error().message(), expected);
  // A failed start must not leave a pid behind, or a later call could take the dead child for a
  // running one.
  EXPECT_EQ(manager->childPid(), 0);
  EXPECT_EQ(manager->status().activeModel, "");
}

// Exit status 0 has a sentence of its own without a code, signal 9 is explained as a likely memory
// shortage, and signal 11 is named as a crash. Where the child's stderr holds a known line, the
// message gives advice and still ends with the exit code. The timeout is shown in whole seconds,
// so 1500 ms reads as 1. The case names become part of the test names, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineStartFailures,
    ::testing::Values(
        StartFailure{"ExitsWithStatus", R"({"exit_at_start": 3})",
                     "推理引擎启动失败: 推理引擎意外退出（退出码 3）。详细信息请查看日志 {log}"},
        StartFailure{"ExitsCleanly", R"({"exit_at_start": 0})", "推理引擎启动后立即退出。详细信息请查看日志 {log}"},
        StartFailure{"ExitsWhileLoading", R"({"ready_after_ms": -1, "exit_after_ms": 300, "exit_status": 2})",
                     "推理引擎启动失败: 推理引擎意外退出（退出码 2）。详细信息请查看日志 {log}"},
        StartFailure{"KilledBySystem", R"({"signal_at_start": 9})",
                     "推理引擎启动失败: 推理引擎被系统强制结束，可能是内存不足。详细信息请查看日志 {log}"},
        StartFailure{"Crashes", R"({"signal_at_start": 11})",
                     "推理引擎启动失败: 推理引擎崩溃（segmentation fault）。详细信息请查看日志 {log}"},
        StartFailure{"CannotReadTheModel",
                     R"({"stderr": "llama_model_load: error loading model: tensor 'blk.0' data is not within the file bounds", "exit_at_start": 1})",
                     "推理引擎启动失败: 无法加载模型文件，文件可能已损坏或与本机的推理引擎不兼容，可在模型页删除后重新下载"
                     "（退出码 1）。详细信息请查看日志 {log}"},
        StartFailure{"CannotReadTheImageComponent",
                     R"({"stderr": "srv load_model: failed to load multimodal model, '/m/mmproj.gguf'", "exit_at_start": 1})",
                     "推理引擎启动失败: 无法加载图片识别组件，文件可能已损坏，可在模型页删除后重新下载（退出码 1）。"
                     "详细信息请查看日志 {log}"},
        StartFailure{"OutOfMemory",
                     R"({"stderr": "ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 4294967296", "exit_at_start": 1})",
                     "推理引擎启动失败: 内存不足，无法加载模型。可以在设置中调小上下文长度，或换用更小的模型（退出码 1）。"
                     "详细信息请查看日志 {log}"},
        StartFailure{"NeverReady", R"({"ready_after_ms": -1, "ignore_sigint": true})",
                     "模型加载超时：推理引擎在 1 秒内没有任何进展，仍未准备就绪。详细信息请查看日志 {log}", 1500ms}),
    [](const ::testing::TestParamInfo<StartFailure>& p) { return std::string(p.param.name); });

// Covers two failures that happen before any engine runs. Neither message gets the prefix or the
// log hint used for a child that started and then failed.
TEST(EngineManager, StartErrorsAreReturnedUnchanged) {
  FakeEngine fake;
  std::string notExecutable = base::joinPath(fake.dir(), "plain-file");
  FakeEngine::write(notExecutable, "not a program");
  auto manager = Manager::create(notExecutable, fake.home(), fastTimings());
  EXPECT_TRUE(manager->available());  // it exists, so it is reported as there
  auto loaded = manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "启动 " + notExecutable + " 失败: 没有访问权限");
  EXPECT_EQ(manager->childPid(), 0);

  // A data directory that cannot be a directory: the file-system error, no start.
  std::string blocker = base::joinPath(fake.dir(), "blocker");
  // An ordinary file stands where the data directory should be, so nothing can be created beneath
  // it. The engine binary itself is fine here, so the empty start list shows that the manager gave
  // up before launching it.
  FakeEngine::write(blocker, "");
  auto blocked = Manager::create(fake.bin(), blocker, fastTimings());
  auto noLog = blocked->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192);
  ASSERT_FALSE(noLog.ok());
  EXPECT_TRUE(noLog.error().is(base::ErrorKind::FileSystem)) << noLog.error().message();
  EXPECT_TRUE(fake.starts().empty());
}

// The child needs 1500 ms to become ready and the cancel comes after 300 ms, so it lands in the
// middle of the wait.
TEST(EngineManager, CancelledLoadKeepsTheChildForTheNextQuestion) {
  FakeEngine fake(R"({"ready_after_ms": 1500})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->cancel();
  });
  auto loaded = manager->ensureLoaded(*ctx, "m", "/m.gguf", "", 8192);
  // Joined before the first fatal assertion: returning early with a joinable std::thread would
  // terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().is(base::ErrorKind::Canceled));
  pid_t pid = manager->childPid();
  EXPECT_TRUE(processExists(pid));

  // Once it is ready, the same question reuses it instead of starting anew.
  while (!manager->healthy()) std::this_thread::sleep_for(50ms);
  // Uses a fresh context, since the earlier one stays cancelled.
  ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192).ok());
  EXPECT_EQ(manager->childPid(), pid);
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST(EngineManager, QuestionWaitingForAnotherLoadCanBeCancelled) {
  FakeEngine fake(R"({"ready_after_ms": 3000})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  // Loads for about 3000 ms, far longer than the 200 ms the second caller is willing to wait.
  std::thread loader([&] { (void)manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192); });
  // The child has started, so the loader holds the lock for its load.
  while (fake.starts().empty()) std::this_thread::sleep_for(10ms);
  auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
  auto waited = manager->ensureLoaded(*ctx, "other", "/o.gguf", "", 8192);
  ASSERT_FALSE(waited.ok());
  // An expired deadline must count as canceled() too, just like an explicit cancel.
  EXPECT_TRUE(waited.error().canceled());
  loader.join();
  // Loading "other" would have needed a second start. A single one shows that the waiter left
  // without disturbing the load in progress.
  EXPECT_EQ(fake.starts().size(), 1u);
}

// The interrupt has no effect on this child, so close() must go on to a forced stop after the 300
// ms grace period and still report success.
TEST(EngineManager, CloseKillsAChildThatIgnoresInterrupt) {
  FakeEngine fake(R"({"ignore_sigint": true})");
  EngineTimings timings = fastTimings();
  timings.stopGrace = 300ms;
  auto manager = Manager::create(fake.bin(), fake.home(), timings);
  ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192).ok());
  pid_t pid = manager->childPid();
  ASSERT_TRUE(manager->close().ok());
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(manager->childPid(), 0);
  EXPECT_TRUE(manager->close().ok());  // nothing left to stop
}

// The test holds the only shared_ptr it was given, so leaving the block must run the destructor.
// Anything inside the manager that kept it alive would show up here as a surviving child.
TEST(EngineManager, DestroyingTheManagerStopsTheChild) {
  FakeEngine fake;
  pid_t pid = 0;
  {
    auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
    ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "m", "/m.gguf", "", 8192).ok());
    pid = manager->childPid();
  }
  EXPECT_FALSE(processExists(pid));
}

}  // namespace
}  // namespace velmo::engine
