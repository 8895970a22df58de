/*
 * Runs the supervisor against a fake runtime program and checks what it hands out, when it starts
 * a new process and how it reports failure. The fixture links the fake into a temporary folder
 * under the name velmo-runtime, steers it through a control file and reads back a record with one
 * JSON line per start. Tests change the control file or the timings first, then start the
 * supervisor, then ask for a connection, which blocks until there is an answer. The tests ahead of
 * the fixture check the token format and the log and error texts without starting a process.
 */
#include "lib/supervision/runtime_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/file_lock.h"
#include "base/files.h"
#include "support/child_process.h"
#include "support/raw_connection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

bool alive(pid_t pid) { return velmo::testing::runningProcess(pid); }

// Polls every 20 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

int port(const RuntimeConnection& connection) {
  return std::stoi(connection.baseUrl.substr(connection.baseUrl.rfind(':') + 1));
}

// Returns 0 both when the request cannot be sent and when no response comes back, so 0 means that
// nothing answered there.
int healthStatus(const RuntimeConnection& connection) {
  velmo::testing::RawConnection conn(port(connection));
  if (!conn.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + connection.token +
                 "\r\n\r\n")) {
    return 0;
  }
  auto response = conn.readResponse();
  return response ? response->status : 0;
}

TEST(RuntimeToken, IsVmAndSixtyFourLowercaseHexDigits) {
  std::array<uint8_t, 32> bytes{};
  // 0x00 and 0x0f show that each byte keeps its leading zero: they give "000f", where a conversion
  // without padding would give "0f".
  bytes[0] = 0x00;
  bytes[1] = 0x0f;
  bytes[31] = 0xff;
  std::string token = tokenFromBytes(bytes);
  // "vm_" takes 3 characters and 32 bytes take 64 digits, which makes 67.
  EXPECT_EQ(token.size(), 67u);
  EXPECT_TRUE(token.starts_with("vm_000f00")) << token;
  EXPECT_TRUE(token.ends_with("00ff")) << token;

  auto first = makeToken(), second = makeToken();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) EXPECT_TRUE(std::regex_match(made, std::regex("vm_[0-9a-f]{64}"))) << made;
}

TEST(RuntimeRelay, PrefixesLinesAndReplacesInvalidUtf8) {
  EXPECT_EQ(relayLine("hello"), "[velmo-runtime] hello");
  // The byte 0xff never occurs in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD. The space
  // after each escape is needed: the "b" of "byte" would otherwise be read as another hex digit.
  EXPECT_EQ(relayLine("bad \xff byte"), "[velmo-runtime] bad \xEF\xBF\xBD byte");
  EXPECT_EQ(terminationLine({0, std::nullopt}), "[velmo-runtime] terminated=code: 0, signal: none");
  EXPECT_EQ(terminationLine({std::nullopt, SIGKILL}), "[velmo-runtime] terminated=code: none, signal: 9");
}

TEST(RuntimeExitReason, SaysHowItEndedAndWhatItLastSaid) {
  // The rows differ in what is cut from the last line: date, time and "[runtime] " tag in the
  // first, the tag alone in the second. An empty line also drops the colon, and an invalid byte is
  // replaced as in the relay.
  struct Case {
    SidecarExit exit;
    std::string lastLine;
    std::string reason;
  } cases[] = {
      {{1, std::nullopt}, "2024/05/01 12:00:00 [runtime] 读取会话失败: 格式错误",
       "本地运行时意外退出（退出码 1）：读取会话失败: 格式错误"},
      {{3, std::nullopt}, "[runtime] 数据目录 /d 正由另一个 Velmo 运行时使用",
       "本地运行时意外退出（退出码 3）：数据目录 /d 正由另一个 Velmo 运行时使用"},
      {{std::nullopt, SIGKILL}, "", "本地运行时意外终止（信号 9）"},
      {{std::nullopt, SIGSEGV}, "some line \xff", "本地运行时意外终止（信号 11）：some line \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(exitReason(c.exit, c.lastLine), c.reason);
}

class Supervision : public ::testing::Test {
 protected:
  Supervision()
      : engineEnv_("VELMO_LLAMA_SERVER", nullptr),
        recordEnv_("FAKE_RUNTIME_RECORD", dir_.file("record").c_str()),
        controlEnv_("FAKE_RUNTIME_CONTROL", dir_.file("control").c_str()) {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(base::ensureDir(bin()).ok());
    EXPECT_EQ(::symlink(VELMO_FAKE_RUNTIME, (bin() + "/velmo-runtime").c_str()), 0);
    // Two short delays go with three starts: the first start, one after 10 ms and one after 20 ms.
    // Tests that need another limit change timings_ before they start the supervisor.
    timings_.restartDelays = {10ms, 20ms};
    timings_.maxStartsPerWindow = 3;
    timings_.readyLimit = 20s;
    timings_.dataDirWait = 10s;
  }

  ~Supervision() override {
    // Null when a test ended before it started a supervisor. Otherwise the runtime is stopped
    // here, while its folder and environment still exist.
    if (supervisor_) {
      supervisor_->stop();
      supervisor_->waitStopped(10s);
    }
  }

  std::string bin() const { return dir_.file("bin"); }
  std::string data() const { return dir_.file("data/app.velmo.desktop"); }
  std::string resources() const { return dir_.file("bin/resources"); }

  void control(const std::string& mode) { ASSERT_TRUE(base::writeFileAtomic(dir_.file("control"), mode).ok()); }

  // One JSON object per start of the fake runtime, in order.
  std::vector<json> starts() const {
    // No record file yet means no start yet, so the list is empty and the call can be polled.
    std::vector<json> seen;
    auto text = base::readFile(dir_.file("record"));
    if (!text) return seen;
    // Parses only text that ends in a line feed. A line still being written is left for the next
    // call instead of failing as broken JSON.
    for (size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      seen.push_back(json::parse(text->substr(start, end - start)));
    }
    return seen;
  }

  // The callbacks read the folders through the fixture, which must therefore outlive the
  // supervisor. Tests copy this and replace one callback to make a single step fail.
  RuntimeLaunch launch() const {
    RuntimeLaunch launch;
    launch.dataDir = [this] { return base::Result<std::string>(data()); };
    launch.executableDir = [this] { return base::Result<std::string>(bin()); };
    launch.resourceDir = [this] { return base::Result<std::string>(resources()); };
    return launch;
  }

  // A failed assertion in here leaves only this helper, not the test that called it.
  void startSupervisor() {
    auto started = RuntimeSupervisor::start(launch(), timings_);
    ASSERT_TRUE(started.ok()) << started.error().message();
    supervisor_ = *started;
  }

  // Turns the callback of whenReady into a blocking call. With startAgain false it only asks for
  // the current outcome; true also allows a new start after the supervisor has given up.
  base::Result<RuntimeConnection> connection(bool startAgain = false) {
    std::promise<base::Result<RuntimeConnection>> ready;
    supervisor_->whenReady([&](base::Result<RuntimeConnection> outcome) { ready.set_value(std::move(outcome)); },
                           startAgain);
    // The future can be taken after the callback was handed over: the promise keeps a value that
    // was set before.
    auto future = ready.get_future();
    if (future.wait_for(60s) != std::future_status::ready) return base::Error("no answer");
    return future.get();
  }

  // Comes first because members are initialised in this order and recordEnv_ and controlEnv_ take
  // their paths from it. It is also destroyed last.
  TempDir dir_;
  ScopedEnv engineEnv_, recordEnv_, controlEnv_;
  SupervisorTimings timings_;
  std::shared_ptr<RuntimeSupervisor> supervisor_;
};

TEST_F(Supervision, HandsOutTheConnectionOfARuntimeThatAnsweredItsHealthProbe) {
  startSupervisor();
  auto ready = connection();
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_TRUE(std::regex_match(ready->baseUrl, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << ready->baseUrl;
  EXPECT_EQ(base::encodeJson(ready->toJson()),
            R"({"base_url":")" + ready->baseUrl + R"(","token":")" + ready->token + R"("})");
  EXPECT_EQ(healthStatus(*ready), 200);

  std::vector<json> seen = starts();
  ASSERT_EQ(seen.size(), 1u);
  // The socket is inherited: no port on the command line for anyone to take.
  EXPECT_EQ(seen[0]["args"], json({"--listen-fd", "3", "--exit-with-stdin"}));
  // The token handed to clients must be the one this runtime was started with, or its requests
  // would be refused.
  EXPECT_EQ(seen[0]["token"], ready->token);
  EXPECT_EQ(seen[0]["home"], data());
  EXPECT_TRUE(seen[0]["engine"].is_null());
  // Equal ids mean that the runtime leads its own process group.
  EXPECT_EQ(seen[0]["pgid"], seen[0]["pid"]);

  struct stat info {};
  ASSERT_EQ(::stat(data().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(Supervision, PassesTheEngineOnlyWhenItIsARegularFile) {
  // Creates a folder at the engine's path: the name exists, but it is not a regular file.
  ASSERT_TRUE(base::ensureDir(resources() + "/engine/llama-server").ok());
  startSupervisor();
  ASSERT_TRUE(connection().ok());
  supervisor_->stop();
  // The second supervisor uses the same data directory, so the first runtime has to be gone before
  // it starts.
  ASSERT_TRUE(supervisor_->waitStopped(10s));

  ASSERT_EQ(::rmdir((resources() + "/engine/llama-server").c_str()), 0);
  ASSERT_TRUE(base::writeFileAtomic(resources() + "/engine/real-engine", "x").ok());
  // The relative target resolves inside the engine folder. A link to a regular file counts as one,
  // and the path passed on is the link's own.
  ASSERT_EQ(::symlink("real-engine", (resources() + "/engine/llama-server").c_str()), 0);
  startSupervisor();
  ASSERT_TRUE(connection().ok());
  std::vector<json> seen = starts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0]["engine"].is_null());
  EXPECT_EQ(seen[1]["engine"], resources() + "/engine/llama-server");
}

TEST_F(Supervision, StopEndsTheWholeGroupAndNothingStartsAgain) {
  startSupervisor();
  ASSERT_TRUE(connection().ok());
  json first = starts().at(0);
  pid_t runtime = first["pid"], engine = first["engine_pid"];
  ASSERT_TRUE(alive(engine));

  supervisor_->stop();
  // A second stop must change nothing.
  supervisor_->stop();
  EXPECT_TRUE(supervisor_->waitStopped(10s));
  EXPECT_TRUE(waitUntil([&] { return !alive(engine) && !alive(runtime); }));
  auto after = connection();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "Velmo 正在退出");
  // 100 ms is well past both restart delays, so a wrongly scheduled start would be in the record
  // by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Supervision, ARuntimeThatDiesIsStartedAgainWithANewPortAndToken) {
  startSupervisor();
  auto first = connection();
  ASSERT_TRUE(first.ok());
  pid_t runtime = supervisor_->runtimePid();
  // Guards the kill below: process id 0 would send the signal to the test's own process group.
  ASSERT_GT(runtime, 0);

  ::kill(runtime, SIGKILL);
  // Waits for the second start before asking, since a request made at once could still be given
  // the first connection.
  ASSERT_TRUE(waitUntil([&] { return starts().size() == 2; }));
  auto second = connection();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(second->token, first->token);
  EXPECT_NE(second->baseUrl, first->baseUrl);
  EXPECT_EQ(healthStatus(*second), 200);
  EXPECT_EQ(healthStatus(*first), 0) << "the old port still answers";
  EXPECT_NE(supervisor_->runtimePid(), runtime);
}

TEST_F(Supervision, RepeatedFailureIsReportedWithItsReasonUntilAskedToStartAgain) {
  control("crash 读取会话失败: 格式错误");
  startSupervisor();
  auto failed = connection();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "本地运行时多次启动失败，已停止自动重试。本地运行时意外退出（退出码 1）：读取会话失败: 格式错误");
  // Three starts are all that maxStartsPerWindow allows.
  EXPECT_EQ(starts().size(), 3u);
  // Asked again without the wish to start: the same answer, no new start.
  EXPECT_EQ(connection().error().message(), failed.error().message());
  EXPECT_EQ(starts().size(), 3u);

  control("serve");
  auto retried = connection(true);
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_EQ(healthStatus(*retried), 200);
  // The three failed starts and the one that was asked for.
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(Supervision, ARuntimeThatNeverAnswersIsKilledAndReported) {
  control("silent");
  timings_.readyLimit = 2s;
  // With a single start allowed, the first timeout is already the final answer, after about 2 s.
  timings_.maxStartsPerWindow = 1;
  startSupervisor();
  auto failed = connection();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("本地运行时启动后没有响应"), std::string::npos) << failed.error().message();
  // Reported only once it has ended.
  EXPECT_EQ(supervisor_->runtimePid(), 0);
}

TEST_F(Supervision, WaitsUntilNoOtherRuntimeHoldsTheDataDirectory) {
  ASSERT_TRUE(base::ensureDir(data()).ok());
  // Takes the lock file in the data directory, as another runtime would. The result has two
  // levels: an error, or success without a lock when someone else holds it.
  auto held = base::FileLock::tryLock(data() + "/" + base::kRuntimeLockFile);
  ASSERT_TRUE(held.ok() && held->has_value());
  startSupervisor();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(starts().empty()) << "started while the directory was held";
  // Releases the lock well within the 10 s of dataDirWait, so the waiting start can go ahead.
  held->reset();
  auto ready = connection();
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Supervision, SetupFailuresHaveTheirMessages) {
  RuntimeLaunch noData = launch();
  noData.dataDir = [] { return base::Result<std::string>(base::Error("no home")); };
  EXPECT_EQ(RuntimeSupervisor::start(noData).error().message(), "resolve app data failed: no home");

  RuntimeLaunch blocked = launch();
  // A plain file where a parent folder is needed makes creating "file/data" fail.
  ASSERT_TRUE(base::writeFileAtomic(dir_.file("file"), "x").ok());
  blocked.dataDir = [this] { return base::Result<std::string>(dir_.file("file/data")); };
  EXPECT_TRUE(RuntimeSupervisor::start(blocked).error().message().starts_with("create app data failed: "));

  RuntimeLaunch noExe = launch();
  noExe.executableDir = [] { return base::Result<std::string>(base::Error("no exe")); };
  EXPECT_EQ(RuntimeSupervisor::start(noExe).error().message(), "resolve runtime failed: no exe");

  // A program that is not there: a reason for the interface, not a setup failure.
  RuntimeLaunch missing = launch();
  missing.executableDir = [this] { return base::Result<std::string>(dir_.file("nowhere")); };
  timings_.maxStartsPerWindow = 1;
  auto started = RuntimeSupervisor::start(missing, timings_);
  // The start itself succeeds; the missing program shows up only in the answer to connection().
  ASSERT_TRUE(started.ok());
  supervisor_ = *started;
  auto failed = connection();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("无法启动本地运行时："), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace velmo::shell
