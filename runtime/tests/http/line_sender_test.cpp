/*
 * Drives LineSender against three kinds of client: one that logs calls, one that fails after a set
 * number of bytes and one that takes nothing until released. The sender writes on its own thread,
 * so tests that compare output end its scope first. Its destructor makes that order work: it
 * returns once the queued lines are written or the client is given up.
 */
#include "http/line_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response_recorder.h"
#include "support/stalled_client.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

// Keeps every call in order, so that a test sees whether each line was
// written and flushed on its own.
class CallLog : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  base::Result<void> write(std::string_view data) override {
    calls.push_back("write " + std::string(data));
    return {};
  }
  base::Result<void> flush() override {
    calls.push_back("flush");
    return {};
  }
  void abandon() override { calls.push_back("abandon"); }

  std::vector<std::string> calls;

 private:
  Headers headers_;
};

// Limits of 1 GiB and one hour lie far beyond what a test queues, so a run with them must act like
// a run without limits.
constexpr ClientLimits kPatient{size_t{1} << 30, std::chrono::hours(1)};

TEST(LineSenderTest, EveryLineIsWrittenAndFlushedByItselfInOrder) {
  const size_t count = 5000;
  for (std::optional<ClientLimits> limits : {std::optional<ClientLimits>(), std::optional(kPatient)}) {
    CallLog log;
    {
      LineSender sender(log, limits);
      for (size_t i = 0; i < count; ++i) sender.send(std::to_string(i) + "\n");
    }
    ASSERT_EQ(log.calls.size(), 2 * count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(log.calls[2 * i], "write " + std::to_string(i) + "\n") << i;
      ASSERT_EQ(log.calls[2 * i + 1], "flush") << i;
    }
  }
}

TEST(LineSenderTest, AClientThatWentAwayStopsTheWritingButNeverTheSender) {
  const std::string first = "first\n";
  ResponseRecorder recorder;
  // The failure falls inside the second line: 6 + 3 = 9 bytes pass, which is the first line and
  // "lat". The cut line is not flushed.
  recorder.failWritesAfter(first.size() + 3);
  {
    LineSender sender(recorder, std::nullopt);
    sender.send(first);
    for (int i = 0; i < 100000; ++i) sender.send("later\n");
  }
  EXPECT_EQ(recorder.body(), first + "lat");
  EXPECT_EQ(recorder.bodyAtLastFlush(), first);
}

TEST(LineSenderTest, WritableTurnsFalseOnceAWriteFails) {
  ResponseRecorder recorder;
  recorder.failWritesAfter(0);
  LineSender sender(recorder, std::nullopt);
  EXPECT_TRUE(sender.writable());
  sender.send("line\n");
  // The sender notices the failure on its own thread.
  while (sender.writable()) std::this_thread::yield();
  sender.send("ignored\n");
  EXPECT_FALSE(sender.writable());
}

TEST(LineSenderTest, AClientThatLetsTooMuchPileUpIsDroppedWithoutWaitingForIt) {
  testing::StalledClient client;
  {
    // The 100 lines of 50 bytes make 5000 bytes, five times the limit. With an hour allowed for
    // stalls, only the pile-up can drop the client here.
    LineSender sender(client, ClientLimits{1000, std::chrono::hours(1)});
    // None of these waits for the client, which takes nothing.
    for (int i = 0; i < 100; ++i) sender.send(std::string(49, 'x') + "\n");
    EXPECT_FALSE(sender.writable());
    EXPECT_TRUE(client.abandoned());
  }
  EXPECT_TRUE(client.taken().empty());
}

TEST(LineSenderTest, AClientThatTakesNoLineWithinTheStallLimitIsDroppedAtTheEnd) {
  testing::StalledClient client;
  {
    LineSender sender(client, ClientLimits{size_t{1} << 20, 50ms});
    sender.send("done\n");
    client.waitForWrites(1);
  }  // returns although the client never takes the line
  EXPECT_TRUE(client.abandoned());
}

TEST(LineSenderTest, LatestLinesReplaceTheOnesTheClientHasNotTaken) {
  testing::StalledClient client;
  {
    LineSender sender(client, std::nullopt);
    sender.sendLatest("progress 1\n");
    client.waitForWrites(1);  // the sender waits inside its first write
    sender.sendLatest("progress 2\n");
    sender.sendLatest("progress 3\n");
    sender.send("done\n");
    sender.sendLatest("progress 4\n");  // after a plain line: queued behind it
    client.release();
  }
  // "progress 3" replaced "progress 2" while that was still queued. "progress 1" was already
  // inside a write, and "progress 4" may not replace the plain line before it.
  EXPECT_EQ(client.taken(),
            (std::vector<std::string>{"progress 1\n", "progress 3\n", "done\n", "progress 4\n"}));
}

}  // namespace
}  // namespace velmo::http
