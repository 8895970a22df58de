// How the runtime ends: on SIGINT or SIGTERM, with running requests, and
// when the process that started it goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "support/raw_connection.h"
#include "support/runtime_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSettingsBody = "{\"context_length\":8192}";

// Announces the full 23 bytes of kSettingsBody, whatever part of it a test then sends. A test that
// sends less leaves the request running, with the runtime waiting for the rest.
std::string settingsHeader() {
  return "PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(kSettingsBody.size()) + "\r\n\r\n";
}

// The callers' limit of 4 s is shorter than the 5 s grace period, so a shutdown that needlessly
// waits out that period fails here.
void expectCleanExit(ChildProcess& process, std::chrono::milliseconds limit) {
  auto exit = process.wait(limit);
  ASSERT_TRUE(exit) << "still running";
  EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
  EXPECT_EQ(exit->code, 0);
}

TEST(RuntimeLifecycle, InterruptAndTerminateEndItCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.waitReady());
    RawConnection idle(runtime.port());  // an idle connection does not hold the shutdown up
    runtime.process().signal(sig);
    expectCleanExit(runtime.process(), 4s);
    EXPECT_TRUE(idle.closedByPeer(1s));
  }
}

TEST(RuntimeLifecycle, LeadsItsOwnProcessGroup) {
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.waitReady());
  // A process leads its group when the group's id equals its own pid.
  EXPECT_EQ(::getpgid(runtime.process().pid()), runtime.process().pid());
}

TEST(RuntimeLifecycle, TerminationWaitsForARunningRequest) {
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.waitReady());
  RawConnection slow(runtime.port());
  // The request is running: its header is in, its body only half.
  ASSERT_TRUE(slow.send(settingsHeader() + kSettingsBody.substr(0, 10)));
  // Gives the runtime time to read the header and start on the request before the signal comes.
  std::this_thread::sleep_for(200ms);
  runtime.process().signal(SIGTERM);
  EXPECT_FALSE(runtime.process().wait(500ms)) << "ended before the request did";

  // The other 13 of the 23 bytes complete the body, and the request must be answered normally
  // although shutdown has begun.
  ASSERT_TRUE(slow.send(kSettingsBody.substr(10)));
  auto answer = slow.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"context_length\":8192,\"device\":\"auto\"}\n");
  EXPECT_EQ(answer->headers["connection"], "close");
  expectCleanExit(runtime.process(), 4s);
  // The file holds just what was sent; the "device" in the answer is a default that is not
  // written.
  EXPECT_EQ(*base::readFile(runtime.home() + "/settings.json"), kSettingsBody);
}

TEST(RuntimeLifecycle, TerminationCutsOffRequestsAfterTheGracePeriod) {
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.waitReady());
  RawConnection stuck(runtime.port());
  // One byte of 23, and the rest never follows, so only the end of the grace period can finish
  // this request.
  ASSERT_TRUE(stuck.send(settingsHeader() + "{"));
  std::this_thread::sleep_for(200ms);
  runtime.process().signal(SIGTERM);
  EXPECT_FALSE(runtime.process().wait(3s)) << "the grace period is 5 s";
  expectCleanExit(runtime.process(), 8s);
  EXPECT_TRUE(stuck.closedByPeer(1s));
  // The request that was cut off must leave no settings behind.
  EXPECT_FALSE(base::pathExists(runtime.home() + "/settings.json"));
}

// The runtime is started by an intermediate shell, as the desktop shell
// would; this test process adopts orphans, so it can collect the runtime's
// exit status once the shell is killed.
TEST(RuntimeLifecycle, ShutsDownWhenItsParentDies) {
  // Orphans are handed to the nearest ancestor marked this way. waitpid() works only on a
  // process's own children, so without it the runtime's status could not be collected below.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir home;
  int port = freePort();
  // With sh -c, the arguments after the command become $0 and $1, here the binary and the home.
  // The runtime goes to the background, `echo $!` prints its pid for the test, and `wait` keeps
  // the shell alive as its parent.
  std::string command = "\"$0\" -listen 127.0.0.1:" + std::to_string(port) + " -home \"$1\" & echo $!; wait";
  ChildProcess parent({"/bin/sh", "-c", command, VELMO_RUNTIME_BIN, home.path()},
                      {{"VELMO_TOKEN", std::nullopt}, {"VELMO_LISTEN", std::nullopt}, {"VELMO_HOME", std::nullopt}});
  pid_t runtimePid = 0;
  for (int i = 0; i < 500 && runtimePid == 0; ++i) {
    // atoi() gives 0 for output that is still empty, which keeps the loop going.
    runtimePid = std::atoi(parent.output().c_str());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(runtimePid, 0);
  bool serving = false;
  for (int i = 0; i < 500 && !serving; ++i) {
    RawConnection conn(port);
    serving = conn.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && conn.readResponse().has_value();
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(serving) << parent.errors();

  // SIGKILL leaves the shell no chance to pass a signal on, so the runtime has to notice the loss
  // by itself.
  parent.signal(SIGKILL);
  ASSERT_TRUE(parent.wait(5s));
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    // WNOHANG returns 0 while the runtime still runs, which allows about 10 s in 1000 steps; an
    // error returns -1, ends the loop and fails the comparison below.
    reaped = ::waitpid(runtimePid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(10ms);
  }
  // Ends a runtime that is still running before the assertion leaves the test, so it does not
  // outlive it.
  if (reaped == 0) ::kill(runtimePid, SIGKILL);
  ASSERT_EQ(reaped, runtimePid) << "the runtime did not notice its parent's end";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmo::testing
