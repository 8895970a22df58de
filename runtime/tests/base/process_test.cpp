/*
 * Starts real child processes and checks how their end is reported, what they inherit and where
 * their descriptors land. Process::spawn hands back an owned object that can be signalled and
 * waited for. The SpawnChild tests work one layer lower: a SpawnPlan yields a bare process id, and
 * the test itself must wait for the child. The scripts rely on a Unix shell, and one of them reads
 * /proc.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::base {
namespace {

using namespace std::chrono_literals;

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    const char* error;  // empty: a clean exit
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    auto child = Process::spawn("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child.ok()) << c.script;
    // Two layers come back: the optional says whether the child ended within 10 s, the result
    // inside it says how. For "exit 3" the optional is set and the result holds an error.
    auto result = (*child)->waitFor(10s);
    ASSERT_TRUE(result.has_value()) << c.script;
    if (*c.error) {
      ASSERT_FALSE(result->ok()) << c.script;
      EXPECT_EQ(result->error().message(), c.error);
    } else {
      EXPECT_TRUE(result->ok()) << c.script;
    }
  }
}

TEST(Process, ChildStartsWithDefaultSignalsEvenWhenTheCallerBlocksThem) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // A blocked signal stays blocked across fork and exec. Unless the spawn resets the mask, the
  // child would ignore the SIGINT below and sleep on past the 10 s wait.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto child = Process::spawn("/bin/sleep", {"30"});
  // The mask is restored before the first assertion, so a failure cannot leave SIGINT blocked for
  // later tests in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.ok());
  // No result exists while the child still runs.
  EXPECT_FALSE((*child)->exitResult().has_value());
  (*child)->signal(SIGINT);
  auto result = (*child)->waitFor(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().message(), "signal: interrupt");
  (*child)->signal(SIGKILL);  // reaped already: nothing is sent
}

TEST(Process, ChildGetsOnlyItsOutputAndNoOtherDescriptors) {
  velmo::testing::TempDir dir;
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 0);
  int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // $$ is the process id of the shell, so the listing is meant to show the shell's descriptors and
  // not the one ls opens to read the directory.
  auto child = Process::spawn("/bin/sh", {"-c", "echo to-out; echo to-err >&2; ls /proc/$$/fd"}, out);
  ASSERT_TRUE(child.ok());
  auto result = (*child)->waitFor(10s);
  ::close(out);
  ::close(leaky);
  ASSERT_TRUE(result && result->ok());
  auto text = readFile(dir.file("out"));
  ASSERT_TRUE(text.ok());
  // The shell holds standard input, output and error only; the test's socket
  // was not passed on.
  EXPECT_EQ(*text, "to-out\nto-err\n0\n1\n2\n");
}

TEST(Process, ChildGetsTheCallersEnvironmentWithTheGivenChanges) {
  velmo::testing::TempDir dir;
  ::setenv("VELMO_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("VELMO_PROCESS_TEST_CHANGED", "old", 1);
  ::setenv("VELMO_PROCESS_TEST_CHANGED_LONGER", "other", 1);  // shares the prefix only
  int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // A name that the caller already has is replaced, a new one is added, and the rest passes
  // through. Matching must cover the whole name, or CHANGED would also hit CHANGED_LONGER. Sorting
  // makes the output independent of the order in the environment.
  auto child = Process::spawn(
      "/bin/sh",
      {"-c", "env | grep '^VELMO_PROCESS_TEST_' | sort"},
      out, {"VELMO_PROCESS_TEST_CHANGED=new", "VELMO_PROCESS_TEST_ADDED=added"});
  ASSERT_TRUE(child.ok());
  auto result = (*child)->waitFor(10s);
  ::close(out);
  ::unsetenv("VELMO_PROCESS_TEST_KEPT");
  ::unsetenv("VELMO_PROCESS_TEST_CHANGED");
  ::unsetenv("VELMO_PROCESS_TEST_CHANGED_LONGER");
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(*readFile(dir.file("out")),
            "VELMO_PROCESS_TEST_ADDED=added\nVELMO_PROCESS_TEST_CHANGED=new\n"
            "VELMO_PROCESS_TEST_CHANGED_LONGER=other\nVELMO_PROCESS_TEST_KEPT=kept\n");
}

TEST(Process, AChildStartedFromAThreadThatEndsKeepsRunning) {
  // The parent-death signal belongs to the thread that forked: had the short
  // request thread forked, its end would kill the engine it started.
  base::Result<std::unique_ptr<Process>> child = Error("not started");
  // join returns only once the starting thread is gone, so the 300 ms wait below observes a child
  // that has outlived it. An empty optional means it is still running.
  std::thread([&] { child = Process::spawn("/bin/sleep", {"30"}); }).join();
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE((*child)->waitFor(300ms).has_value()) << "ended with the thread that started it";
  (*child)->signal(SIGKILL);
  EXPECT_TRUE((*child)->waitFor(10s).has_value());
}

TEST(SpawnChild, PlacesDescriptorsThatCrossEachOther) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  // The child's 50 is the caller's 51 and the other way round.
  ASSERT_EQ(::dup3(first[1], 50, O_CLOEXEC), 50);
  // After the closes below, 50 is the only write end of the first pipe in this process and 51 the
  // only one of the second.
  ASSERT_EQ(::dup3(second[1], 51, O_CLOEXEC), 51);
  ::close(first[1]);
  ::close(second[1]);
  SpawnPlan plan;
  plan.program = "/bin/bash";  // dash takes one-digit descriptor numbers only
  plan.args = {"-c", "echo to-50 >&50; echo to-51 >&51"};
  // Plain dup2 calls in sequence would fail here: copying 51 onto 50 destroys the old 50 before it
  // can be copied to 51, and both numbers would lead to the second pipe.
  plan.fds = {{50, 51}, {51, 50}};
  auto pid = spawnChild(plan);
  ::close(50);
  ::close(51);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buffer[16] = {};
  // Text for the child's 50 travels through the caller's 51, the second pipe, so it arrives at
  // second[0]. One byte of the zeroed buffer stays unread to end the string.
  EXPECT_EQ(::read(second[0], buffer, sizeof buffer - 1), 6);
  EXPECT_STREQ(buffer, "to-50\n");
  std::fill(std::begin(buffer), std::end(buffer), 0);
  EXPECT_EQ(::read(first[0], buffer, sizeof buffer - 1), 6);
  EXPECT_STREQ(buffer, "to-51\n");
  ::close(first[0]);
  ::close(second[0]);
}

// waitUntilEnded leaves the ended child in place (its process id cannot be
// taken by another process yet); reapChild then takes its status.
TEST(SpawnChild, AChildEndsThenIsReapedAndItsIdIsFree) {
  SpawnPlan plan;
  plan.program = "/bin/sh";
  plan.args = {"-c", "exit 7"};
  auto pid = spawnChild(plan);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(waitUntilEnded(*pid), 0);
  // Signal 0 sends nothing and only checks that the process id exists. An ended child that has not
  // been reaped still counts.
  EXPECT_EQ(::kill(*pid, 0), 0) << "reaped by the wait";
  int status = reapChild(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  // The wait returns 0 or an errno value; after the reap there is no such child left.
  EXPECT_EQ(waitUntilEnded(*pid), ECHILD);
}

TEST(SpawnChild, PipeEndsCloseOnExecAndCarryBytes) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().message();
  // Without the flag a child started meanwhile could inherit the write end and hold back
  // end-of-file for the reader.
  for (int fd : {pipe->read.get(), pipe->write.get()}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(writeAll(pipe->write.get(), "ping"));
  // The last read returns 0 only because this was the sole write end; with it open, that read
  // would block.
  pipe->write.reset();
  char buffer[8] = {};
  EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "ping");
  EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 0);  // the write end is closed
}

TEST(Process, MissingProgramIsAStartError) {
  auto child = Process::spawn("/no/such/program", {});
  ASSERT_FALSE(child.ok());
  // The failed exec must surface from spawn itself, not as a child that starts and then exits with
  // an error status.
  EXPECT_TRUE(child.error().is(ErrorKind::NotFound));
  EXPECT_EQ(child.error().message(), "启动 /no/such/program 失败: 文件或目录不存在");
}

}  // namespace
}  // namespace velmo::base
