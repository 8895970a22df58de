/*
 * Starts small shell commands as sidecars and checks the events they produce: output lines per
 * stream, then how the process ended. Each test hands a Recorder's handlers to spawn, waits for
 * the end event and compares the recorded strings. The recorder is declared before the child
 * because the handlers point into it and must stay valid as long as they can be called.
 */
#include "lib/supervision/sidecar.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <condition_variable>
#include <mutex>

namespace velmo::shell {
namespace {

// Everything the relay reported, in order.
struct Recorder {
  // Guards events and ended, which the handlers write while the test waits for them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool ended = false;

  SidecarEvents events_() {
    SidecarEvents handlers;
    handlers.onLine = [this](OutputStream stream, std::string_view line) {
      add((stream == OutputStream::Stdout ? "out:" : "err:") + std::string(line));
    };
    handlers.onError = [this](const std::string& error) { add("error:" + error); };
    handlers.onTerminated = [this](const SidecarExit& exit) {
      // Writes code and signal with "-" for the one that is absent: exit code 3 gives "end:3/-",
      // signal 15 gives "end:-/15".
      add("end:" + (exit.code ? std::to_string(*exit.code) : "-") + "/" +
          (exit.signal ? std::to_string(*exit.signal) : "-"));
      // Locked only after add() has returned, because add() takes the same mutex and it is not
      // recursive. Setting ended last also means that a woken test finds the end event in the
      // list.
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    };
    return handlers;
  }

  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }

  // Returns a copy made under the lock. After 30 s without an end it returns what has arrived so
  // far, so a hanging child fails the comparison instead of blocking the test.
  std::vector<std::string> waitEnd() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
    return events;
  }
};

TEST(Sidecar, RelaysLinesPerStreamThenTheExit) {
  Recorder recorder;
  auto child = Sidecar::spawn(
      {"/bin/sh", {"-c", "echo one; echo two >&2; printf 'three\\r\\nfour'; echo \"$GREETING\"; exit 3"},
       {{"GREETING", "你好"}}, {}},
      recorder.events_());
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto events = recorder.waitEnd();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "end:3/-");
  // Sorted by stream because the order between the two streams is not fixed; only the order within
  // each is compared.
  std::vector<std::string> out, err;
  for (const auto& event : events) {
    if (event.starts_with("out:")) out.push_back(event);
    if (event.starts_with("err:")) err.push_back(event);
  }
  // The "\r" before the line feed is dropped, and "four" has no line end of its own, so the
  // greeting echoed next completes its line.
  EXPECT_EQ(out, (std::vector<std::string>{"out:one", "out:three", "out:four你好"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err:two"}));
  EXPECT_TRUE((*child)->waitEnded(std::chrono::seconds(1)));
}

TEST(Sidecar, LeadsItsOwnGroupAndReportsTheSignalThatEndedIt) {
  Recorder recorder;
  auto child = Sidecar::spawn({"/bin/sleep", {"600"}, {}, {}}, recorder.events_());
  ASSERT_TRUE(child.ok());
  // A process whose group id equals its own id leads that group, so signalGroup cannot reach the
  // test itself.
  EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pid());
  EXPECT_TRUE((*child)->signalGroup(SIGTERM));
  EXPECT_EQ(recorder.waitEnd().back(), "end:-/" + std::to_string(SIGTERM));
  // Reaped: neither the group nor the child is signalled any more.
  EXPECT_FALSE((*child)->signalGroup(SIGTERM));
  (*child)->kill();
}

TEST(Sidecar, OutputWithoutLineEndsArrivesInPiecesOfTheLimit) {
  Recorder recorder;
  // 8 MiB without a line end, then one: the relay must neither hold it all
  // nor search it from the start for every piece that arrives.
  auto child = Sidecar::spawn({"/bin/sh", {"-c", "head -c 8388608 /dev/zero | tr '\\0' a; printf '\\r\\nend\\n'"}, {}, {}},
                              recorder.events_());
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto events = recorder.waitEnd();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "end:0/-");
  size_t pieces = 0, bytes = 0;
  for (const auto& event : events) {
    if (!event.starts_with("out:a")) continue;
    ++pieces;
    // The 4 is the length of the "out:" prefix.
    bytes += event.size() - 4;
    EXPECT_EQ(event.size() - 4, kSidecarLineLimit);
    EXPECT_EQ(event.find_first_not_of('a', 4), std::string::npos);
  }
  EXPECT_EQ(bytes, 8388608u);
  // 8388608 is a multiple of the limit, so every piece is full and no shorter rest follows: with a
  // limit of 65536 there are 128 pieces.
  EXPECT_EQ(pieces, 8388608u / kSidecarLineLimit);
  EXPECT_EQ(events[events.size() - 2], "out:end");
}

// A line exactly as long as the limit whose "\r\n" arrives split in two is
// one line, not that line and an empty one.
TEST(Sidecar, ALineOfTheLimitWithItsLineEndSplitIsOneLine) {
  Recorder recorder;
  auto child = Sidecar::spawn(
      {"/bin/sh", {"-c", "head -c 65536 /dev/zero | tr '\\0' a; printf '\\r'; sleep 0.2; printf '\\nend\\n'"}, {}, {}},
      recorder.events_());
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto events = recorder.waitEnd();
  // Comparing the whole list also rules out an extra "out:" for the late line feed.
  EXPECT_EQ(events, (std::vector<std::string>{"out:" + std::string(65536, 'a'), "out:end", "end:0/-"}));
}

TEST(Sidecar, GetsTheGivenDescriptorsFromThreeOnAndNoOthers) {
  int passed[2], stray[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(stray), 0);  // without close-on-exec: still not the child's
  Recorder recorder;
  // Looks for the read end's number among the shell's own descriptors. Numbers up to 3 are left
  // out, since the child rightly has 0 to 3 open.
  std::string script = "echo through >&3; if [ -e /proc/$$/fd/" + std::to_string(stray[0]) +
                       " ] && [ " + std::to_string(stray[0]) + " -gt 3 ]; then echo stray; fi";
  auto child = Sidecar::spawn({"/bin/sh", {"-c", script}, {}, {passed[1]}}, recorder.events_());
  ::close(passed[1]);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto events = recorder.waitEnd();
  char buffer[32] = {};
  // "through\n" is 8 bytes. The parent's write end is closed by now, so a child that wrote nothing
  // would give 0 here instead of blocking. One byte of the buffer stays zero to end the string.
  EXPECT_EQ(::read(passed[0], buffer, sizeof buffer - 1), 8);
  EXPECT_STREQ(buffer, "through\n");
  EXPECT_EQ(std::count(events.begin(), events.end(), "out:stray"), 0);
  for (int fd : {passed[0], stray[0], stray[1]}) ::close(fd);
}

TEST(Sidecar, AMissingProgramFailsToSpawn) {
  Recorder recorder;
  auto child = Sidecar::spawn({"/nonexistent/velmo-runtime", {}, {}, {}}, recorder.events_());
  // The failure comes back from spawn itself, so there is no end event to wait for.
  ASSERT_FALSE(child.ok());
  EXPECT_FALSE(child.error().message().empty());
}

}  // namespace
}  // namespace velmo::shell
