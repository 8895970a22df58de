/*
 * Spawns real programs and checks the output lines and the exit that are reported for them. The
 * handlers append to one list under a mutex, and the exit handler wakes waitEnd, which returns a
 * copy of that list. The handlers point at the recorder, so it must outlive the child: each test
 * declares it first and so destroys it last.
 */
#include "lib/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace velmo::shell {
namespace {

// Everything the relay reported, in order.
struct Recorder {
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
      add("end:" + (exit.code ? std::to_string(*exit.code) : "-") + "/" +
          (exit.signal ? std::to_string(*exit.signal) : "-"));
      // add() has released the mutex by now. Calling it with this lock held could deadlock, since
      // std::mutex is not recursive. The exit is in the list before ended is set, so waitEnd
      // returns it too.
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

  std::vector<std::string> waitEnd() {
    std::unique_lock lock(mu);
    // The predicate also covers an exit that came before the wait began. After 30 seconds the
    // events so far are returned.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
    return events;
  }
};

TEST(Sidecar, RelaysLinesPerStreamThenTheExit) {
  Recorder recorder;
  auto child = Sidecar::spawn(
      {"/bin/sh", {"-c", "echo one; echo two >&2; printf 'three\\r\\nfour'; echo \"$GREETING\"; exit 3"},
       {{"GREETING", "你好"}}},
      recorder.events_());
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto events = recorder.waitEnd();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "end:3/-");
  std::vector<std::string> out, err;
  // The lines are split by stream because only the order within each stream is compared, not the
  // order between them.
  for (const auto& event : events) {
    if (event.starts_with("out:")) out.push_back(event);
    if (event.starts_with("err:")) err.push_back(event);
  }
  // printf writes no final newline, so "four" and the greeting form one line. The carriage return
  // after "three" is dropped.
  EXPECT_EQ(out, (std::vector<std::string>{"out:one", "out:three", "out:four你好"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err:two"}));
  EXPECT_TRUE((*child)->waitEnded(std::chrono::seconds(1)));
}

TEST(Sidecar, LeadsItsOwnGroupAndReportsTheSignalThatEndedIt) {
  Recorder recorder;
  auto child = Sidecar::spawn({"/bin/sleep", {"600"}, {}}, recorder.events_());
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pid());
  EXPECT_TRUE((*child)->signalGroup(SIGTERM));
  EXPECT_EQ(recorder.waitEnd().back(), "end:-/" + std::to_string(SIGTERM));
  // Reaped: neither the group nor the child is signalled any more.
  EXPECT_FALSE((*child)->signalGroup(SIGTERM));
  (*child)->kill();
}

TEST(Sidecar, AMissingProgramFailsToSpawn) {
  Recorder recorder;
  auto child = Sidecar::spawn({"/nonexistent/velmo-runtime", {}, {}}, recorder.events_());
  ASSERT_FALSE(child.ok());
  EXPECT_FALSE(child.error().message().empty());
}

}  // namespace
}  // namespace velmo::shell
