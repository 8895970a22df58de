// The runtime's command line, environment and start-up failures, seen from
// outside: exit statuses, the start-up line, where it listens and keeps data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/child_process.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The runtime's own variables removed, so the test's environment cannot leak in.
Env cleanEnv(Env changes = {}) {
  Env env = {{"VELMO_LISTEN", std::nullopt}, {"VELMO_HOME", std::nullopt},
             {"VELMO_LLAMA_SERVER", std::nullopt}, {"VELMO_TOKEN", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt}};
  // Changes go in last, so a test can set a variable that was just removed: {"VELMO_HOME", "x"}
  // replaces the nullopt entry, and a key not listed above, such as HOME, is added.
  for (auto& [key, value] : changes) env[key] = value;
  return env;
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// Gives nullopt when the connection is refused or no answer comes within 5 s. The request carries
// no token, since cleanEnv() removes VELMO_TOKEN from the runtimes asked here, and the status is
// left to the caller.
std::optional<RawResponse> getHealth(int port) {
  RawConnection conn(port);
  if (!conn.connected()) return std::nullopt;
  conn.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return conn.readResponse(5s);
}

// Makes up to 500 attempts with 10 ms between them, so about 5 s plus the time the requests take.
// It gives up as soon as the process has ended, so a failed start is reported without waiting out
// the loop.
bool waitServing(ChildProcess& runtime, int port) {
  for (int i = 0; i < 500 && runtime.running(); ++i) {
    if (getHealth(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A failed ASSERT_TRUE leaves only this helper, not the calling test, and keeps the lines below
// from reading an empty result. `exited` is checked beside the code to tell a normal exit from
// death by the signal itself.
void stopAndExpectCleanExit(ChildProcess& runtime) {
  runtime.signal(SIGTERM);
  auto exit = runtime.wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
}

TEST(RuntimeCommandLine, HelpPrintsTheUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    // HOME is fixed and XDG_CONFIG_HOME removed, so the default data directory in the usage text
    // is known: /home/someone gives /home/someone/.config/Velmo.
    ChildProcess runtime({VELMO_RUNTIME_BIN, flag}, cleanEnv({{"HOME", "/home/someone"}}));
    auto exit = runtime.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_NE(runtime.output().find("runtime data directory (default \"/home/someone/.config/Velmo\")"),
              std::string::npos)
        << runtime.output();
    EXPECT_NE(runtime.output().find("runtime listen address (default \"127.0.0.1:11588\")"), std::string::npos);
    EXPECT_NE(runtime.output().find("path to llama-server"), std::string::npos);
  }
}

TEST(RuntimeCommandLine, InvalidArgumentsPrintTheUsageAndExitWithTwo) {
  TempDir home;
  // The third case puts a valid -home before an option that lacks its value. It lets the check
  // after the loop prove that no data directory is created when a later argument is wrong.
  const std::vector<std::vector<std::string>> cases = {
      {"-bogus"}, {"-listen"}, {"-home", home.file("data"), "--llama-server"}, {"-listen=x", "--port=1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv = {VELMO_RUNTIME_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess runtime(argv, cleanEnv());
    auto exit = runtime.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 2);
    EXPECT_NE(runtime.errors().find("Usage of velmo-runtime:"), std::string::npos) << runtime.errors();
    // The usage goes to the error stream here, while the help test finds it in the normal output.
    EXPECT_EQ(runtime.output(), "");
  }
  EXPECT_FALSE(base::pathExists(home.file("data")));
}

TEST(RuntimeCommandLine, EnvironmentConfiguresAndOptionsWin) {
  TempDir dir;
  int envPort = freePort();
  // The engine path names a file that does not exist. The runtime must still start and serve, and
  // report engine=false.
  ChildProcess fromEnv({VELMO_RUNTIME_BIN},
                       cleanEnv({{"VELMO_LISTEN", address(envPort)}, {"VELMO_HOME", dir.file("env-home")},
                                 {"VELMO_LLAMA_SERVER", dir.file("missing-engine")}}));
  ASSERT_TRUE(waitServing(fromEnv, envPort)) << fromEnv.errors();
  // The newline at the end of the expected text makes engine=false the last field of the line.
  EXPECT_TRUE(fromEnv.waitForErrorText(
      "[runtime] start listen=" + address(envPort) + " home=" + dir.file("env-home") + " engine=false\n", 5s))
      << fromEnv.errors();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("env-home/models").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; 0700 leaves the directory to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stopAndExpectCleanExit(fromEnv);

  int optionPort = freePort();
  // Both option spellings are used, "-name value" and "--name=value", while the environment names
  // another port and directory that must lose. The runtime's own binary serves as the llama-server
  // path, which is enough for engine=true without a built engine.
  ChildProcess fromOptions({VELMO_RUNTIME_BIN, "-listen", address(optionPort), "--home=" + dir.file("opt-home"),
                            "-llama-server", VELMO_RUNTIME_BIN},
                           cleanEnv({{"VELMO_LISTEN", address(envPort)}, {"VELMO_HOME", dir.file("env-home-2")}}));
  ASSERT_TRUE(waitServing(fromOptions, optionPort)) << fromOptions.errors();
  EXPECT_TRUE(fromOptions.waitForErrorText("home=" + dir.file("opt-home") + " engine=true\n", 5s));
  // This needs a name of its own: env-home already exists from the first run, so its presence
  // would prove nothing.
  EXPECT_FALSE(base::pathExists(dir.file("env-home-2")));
  auto health = getHealth(optionPort);
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"engine_available\":true,"), std::string::npos) << health->body;
  EXPECT_NE(health->body.find("\"engine_message\":\"llama.cpp 已就绪\""), std::string::npos) << health->body;
  stopAndExpectCleanExit(fromOptions);
}

TEST(RuntimeCommandLine, EmptyVariablesFallBackToTheDefaults) {
  TempDir home;
  // VELMO_LLAMA_SERVER is removed but an engine may still be found on the machine, so the expected
  // text stops at "engine=" and accepts either value.
  ChildProcess runtime({VELMO_RUNTIME_BIN},
                       cleanEnv({{"HOME", home.path()}, {"VELMO_LISTEN", ""}, {"VELMO_HOME", ""}}));
  // The default port may be taken on a shared machine; the start-up line
  // tells what the runtime chose either way.
  EXPECT_TRUE(runtime.waitForErrorText(
      "[runtime] start listen=127.0.0.1:11588 home=" + home.path() + "/.config/Velmo engine=", 5s))
      << runtime.errors();
  EXPECT_TRUE(base::pathExists(home.file(".config/Velmo/models")));
  runtime.signal(SIGTERM);
  // Only the end is required, not status 0: if the default port is taken, the runtime may already
  // have exited with 1.
  EXPECT_TRUE(runtime.wait(10s));
}

TEST(RuntimeCommandLine, StartUpFailuresExitWithOne) {
  TempDir dir;
  ASSERT_TRUE(base::writeFileAtomic(dir.file("plain-file"), "x").ok());
  TempDir brokenChats;
  ASSERT_TRUE(base::writeFileAtomic(brokenChats.file("chats.json"), "{\"chats\": [oops").ok());
  TempDir modelsIsAFile;
  ASSERT_TRUE(base::writeFileAtomic(modelsIsAFile.file("models"), "x").ok());
  TempDir unreadableSettings;
  // A directory in the place of settings.json cannot be read as a file by any user, whereas
  // permission bits would not stop a test run as root.
  ASSERT_TRUE(base::ensureDir(unreadableSettings.file("settings.json")).ok());
  struct Case {
    const char* name;
    std::string home;
  };
  const Case cases[] = {
      {"data directory under a file", dir.file("plain-file/home")},
      {"broken chats.json", brokenChats.path()},
      {"models directory under a file", modelsIsAFile.path()},
      {"unreadable settings.json", unreadableSettings.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a free port, so that an address in use is not what causes the exit status 1.
    int port = freePort();
    ChildProcess runtime({VELMO_RUNTIME_BIN, "-listen", address(port), "-home", c.home}, cleanEnv());
    auto exit = runtime.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1);
    EXPECT_NE(runtime.errors().find("[runtime] "), std::string::npos);
    // Together with the check above: the failure is reported with the runtime's prefix, but the
    // start-up line must not have been printed.
    EXPECT_EQ(runtime.errors().find("[runtime] start"), std::string::npos) << runtime.errors();
  }
  // The broken file is left for the user to recover.
  EXPECT_EQ(*base::readFile(brokenChats.file("chats.json")), "{\"chats\": [oops");
}

TEST(RuntimeCommandLine, ASecondRuntimeOnTheSameAddressExitsWithOne) {
  // Separate homes leave the address as the only thing the two runtimes share.
  TempDir home1, home2;
  int port = freePort();
  ChildProcess first({VELMO_RUNTIME_BIN, "-listen", address(port), "-home", home1.path()}, cleanEnv());
  // The first must be serving before the second starts, or either of them could win the port.
  ASSERT_TRUE(waitServing(first, port));
  ChildProcess second({VELMO_RUNTIME_BIN, "-listen", address(port), "-home", home2.path()}, cleanEnv());
  auto exit = second.wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(second.errors().find("Address already in use"), std::string::npos) << second.errors();
  EXPECT_TRUE(getHealth(port)) << "the first runtime still serves";
  stopAndExpectCleanExit(first);
}

}  // namespace
}  // namespace velmo::testing
