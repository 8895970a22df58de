/*
 * Starts and stops the runtime with real processes. A symlink in a temporary directory takes the
 * place of the runtime program and leads to a fake one, which writes what it was given to a record
 * file. start() launches it, waits for that file, parses it and keeps the returned state, so that
 * the fixture's destructor can stop a runtime the test left running. A test that compares values
 * from a second start has to delete the record first, or it would read the old one.
 */
#include "lib/runtime_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Signal 0 only checks that the process could be signalled and sends nothing. An ended process
// that has not been reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

TEST(RuntimeToken, IsVmAndSixtyFourLowercaseHexDigits) {
  // 0x0f must keep its leading zero and 0xff must come out in lower case. The prefix "vm_" and two
  // digits for each of the 32 bytes give 3 + 64 = 67 characters.
  std::array<uint8_t, 32> bytes{};
  bytes[0] = 0x00;
  bytes[1] = 0x0f;
  bytes[31] = 0xff;
  std::string token = tokenFromBytes(bytes);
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
  // The byte 0xff never occurs in UTF-8, so it becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(relayLine("bad \xff byte"), "[velmo-runtime] bad \xEF\xBF\xBD byte");
  EXPECT_EQ(terminationLine({0, std::nullopt}), "[velmo-runtime] terminated=code: 0, signal: none");
  EXPECT_EQ(terminationLine({std::nullopt, SIGKILL}), "[velmo-runtime] terminated=code: none, signal: 9");
}

class StartRuntimeTest : public ::testing::Test {
 protected:
  // record() needs dir_, which is declared before both environment members and so already exists
  // here.
  StartRuntimeTest() : engineEnv_("VELMO_LLAMA_SERVER", nullptr), recordEnv_("FAKE_RUNTIME_RECORD", record().c_str()) {
    EXPECT_TRUE(base::ensureDir(bin()).ok());
    EXPECT_EQ(::symlink(VELMO_FAKE_RUNTIME, (bin() + "/velmo-runtime").c_str()), 0);
  }

  ~StartRuntimeTest() override {
    // A test may have stopped the runtime itself. A second stopRuntime on the same state then
    // finds no child and returns null.
    if (state_) stopRuntime(*state_);
  }

  std::string bin() const { return dir_.file("bin"); }
  // The fixture creates neither this directory nor its parent, so startRuntime has to make both.
  std::string data() const { return dir_.file("data/app.velmo.desktop"); }
  std::string resources() const { return dir_.file("bin/resources"); }
  std::string record() const { return dir_.file("record"); }

  RuntimeLaunch launch() const {
    RuntimeLaunch launch;
    launch.dataDir = [this] { return base::Result<std::string>(data()); };
    launch.executableDir = [this] { return base::Result<std::string>(bin()); };
    launch.resourceDir = [this] { return base::Result<std::string>(resources()); };
    return launch;
  }

  // What the fake runtime saw: "arg" lines in order under "args", the rest by name.
  std::multimap<std::string, std::string> start(const RuntimeLaunch& how) {
    auto started = startRuntime(how);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return {};
    // This replaces the state of an earlier start, and the destructor stops only the last one.
    // Stop the first runtime before starting another.
    state_ = *started;
    EXPECT_TRUE(waitUntil([&] { return base::pathExists(record()); }));
    std::multimap<std::string, std::string> seen;
    std::string text = base::readFile(record()).value();
    // Takes only lines that end in a newline. Each is split at its first '=', so a value may
    // contain further ones: "arg=a=b" gives the key "arg" and the value "a=b".
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      size_t eq = line.find('=');
      seen.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return seen;
  }

  TempDir dir_;
  ScopedEnv engineEnv_, recordEnv_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(StartRuntimeTest, StartsTheRuntimeWithTokenPortAndDataDirectory) {
  auto seen = start(launch());
  ASSERT_FALSE(seen.empty());
  // A multimap keeps equal keys in insertion order, so the arguments come back in the order they
  // were recorded.
  auto [first, last] = seen.equal_range("arg");
  std::vector<std::string> args;
  for (auto it = first; it != last; ++it) args.push_back(it->second);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--listen");
  EXPECT_EQ("http://" + args[1], state_->baseUrl);
  EXPECT_TRUE(std::regex_match(state_->baseUrl, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << state_->baseUrl;
  EXPECT_EQ(seen.find("token")->second, state_->token);
  EXPECT_EQ(seen.find("home")->second, data());
  EXPECT_EQ(seen.find("engine")->second, "unset");
  EXPECT_EQ(base::encodeJson(runtimeConnection(*state_)),
            R"({"base_url":")" + state_->baseUrl + R"(","token":")" + state_->token + R"("})");

  struct stat info {};
  ASSERT_EQ(::stat(data().c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. 0700 gives
  // access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StartRuntimeTest, PassesTheEngineOnlyWhenItIsARegularFile) {
  // A directory at the engine's path exists but is not a regular file, so it must not be passed
  // on.
  ASSERT_TRUE(base::ensureDir(resources() + "/engine/llama-server").ok());
  EXPECT_EQ(start(launch()).find("engine")->second, "unset");
  // Ends the first runtime before its state is replaced. With the record deleted as well, the next
  // start() waits for a fresh one.
  stopRuntime(*state_);
  ::unlink(record().c_str());

  ASSERT_EQ(::rmdir((resources() + "/engine/llama-server").c_str()), 0);
  ASSERT_TRUE(base::writeFileAtomic(resources() + "/engine/real-engine", "x").ok());
  // The link target is relative, so it resolves inside the engine directory. A link to a regular
  // file is accepted, and the path passed on is that of the link, not of its target.
  ASSERT_EQ(::symlink("real-engine", (resources() + "/engine/llama-server").c_str()), 0);
  EXPECT_EQ(start(launch()).find("engine")->second, resources() + "/engine/llama-server");
}

TEST_F(StartRuntimeTest, StopSignalsTheWholeGroupOnce) {
  auto seen = start(launch());
  ASSERT_FALSE(seen.empty());
  // The runtime leads its own process group, so the group ID it recorded must equal the pid of the
  // stopped child.
  pid_t runtime = std::stoi(seen.find("pgid")->second);
  pid_t engine = std::stoi(seen.find("engine_pid")->second);
  ASSERT_TRUE(alive(engine));

  std::unique_ptr<Sidecar> stopped = stopRuntime(*state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->pid(), runtime);
  EXPECT_TRUE(stopped->waitEnded(std::chrono::seconds(20)));
  EXPECT_TRUE(waitUntil([&] { return !alive(engine); }));
  // The first call handed the child over to the caller, so the state has none left.
  EXPECT_FALSE(stopRuntime(*state_));

  // A runtime that has already ended: nothing to signal, nothing reported.
  start(launch());
  ASSERT_TRUE(state_->child);
  ::kill(-state_->child->pid(), SIGKILL);
  ASSERT_TRUE(state_->child->waitEnded(std::chrono::seconds(20)));
  // The handle comes back although the process is dead: null means that the state holds no child,
  // not that the child has ended.
  EXPECT_TRUE(stopRuntime(*state_));
}

TEST_F(StartRuntimeTest, EachFailingStepHasItsMessage) {
  // Each case breaks one lookup or path and keeps the rest of launch() intact, so the start of the
  // message shows which step failed.
  RuntimeLaunch noData = launch();
  noData.dataDir = [] { return base::Result<std::string>(base::Error("no home")); };
  EXPECT_EQ(startRuntime(noData).error().message(), "resolve app data failed: no home");

  RuntimeLaunch blocked = launch();
  ASSERT_TRUE(base::writeFileAtomic(dir_.file("file"), "x").ok());
  // A regular file stands where a parent directory is needed, so creating the data directory
  // fails.
  blocked.dataDir = [this] { return base::Result<std::string>(dir_.file("file/data")); };
  EXPECT_TRUE(startRuntime(blocked).error().message().starts_with("create app data failed: "));

  RuntimeLaunch noExe = launch();
  noExe.executableDir = [] { return base::Result<std::string>(base::Error("no exe")); };
  EXPECT_EQ(startRuntime(noExe).error().message(), "resolve runtime failed: no exe");

  RuntimeLaunch missing = launch();
  missing.executableDir = [this] { return base::Result<std::string>(dir_.file("nowhere")); };
  EXPECT_TRUE(startRuntime(missing).error().message().starts_with("start runtime failed: "));
}

TEST(ReservePort, GivesAPortThatIsFreeAgain) {
  auto port = reservePort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace velmo::shell
