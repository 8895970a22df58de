/*
 * Starts real programs and checks what a child inherits and how its end is reported: exit status
 * or signal, signal mask, open descriptors, environment, and a program that does not exist.
 * Children that print write to a file in a temporary directory, which the test reads after waiting
 * for them to end.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Two layers: the optional is empty if the child is still running after 10 s, and the result
    // inside tells how it ended.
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
  // A signal mask survives both fork and exec, so the block has to be in force during the spawn.
  // If the child kept it, SIGINT would stay pending, sleep would run its 30 s, and the 10 s wait
  // below would come back empty.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto child = Process::spawn("/bin/sleep", {"30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.ok());
  // No exit result yet: the child is still running.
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
  // Close-on-exec keeps this descriptor's own number out of the child, which gets the file only as
  // its standard output and error.
  int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // $$ is the shell's process number, so the listing is meant to show the shell's descriptors, not
  // those of a separate ls process.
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
  // sort makes the expected text independent of the order of the environment.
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
  // CHANGED appears once, with the new value: the given entry replaces the inherited one instead
  // of being added beside it.
  EXPECT_EQ(*readFile(dir.file("out")),
            "VELMO_PROCESS_TEST_ADDED=added\nVELMO_PROCESS_TEST_CHANGED=new\n"
            "VELMO_PROCESS_TEST_CHANGED_LONGER=other\nVELMO_PROCESS_TEST_KEPT=kept\n");
}

TEST(Process, MissingProgramIsAStartError) {
  // The failure comes from spawn itself, not from a child that starts and then exits with an
  // error.
  auto child = Process::spawn("/no/such/program", {});
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(child.error().is(ErrorKind::NotFound));
  EXPECT_EQ(child.error().message(), "启动 /no/such/program 失败: 文件或目录不存在");
}

}  // namespace
}  // namespace velmo::base
