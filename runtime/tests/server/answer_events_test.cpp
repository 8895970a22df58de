#include "server/answer_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/response_recorder.h"

namespace velmo::server {
namespace {

// Keeps every call in order, so that a test sees whether each line was
// written and flushed on its own.
class CallLog : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  base::Result<void> write(std::string_view data) override {
    calls.push_back("write " + std::string(data));
    return {};
  }
  base::Result<void> flush() override {
    calls.push_back("flush");
    return {};
  }

  std::vector<std::string> calls;

 private:
  http::Headers headers_;
};

TEST(AnswerEventWriterTest, EveryLineIsWrittenAndFlushedByItselfInOrder) {
  // More lines than may wait at once, so that send() also has to wait for room.
  const size_t count = AnswerEventWriter::kMaxQueuedLines * 3 + 7;
  CallLog log;
  {
    AnswerEventWriter events(log);
    for (size_t i = 0; i < count; ++i) events.send(messageEvent(std::to_string(i)));
    events.send(errorEvent("完"));
  }
  ASSERT_EQ(log.calls.size(), 2 * (count + 1));
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(log.calls[2 * i], "write " + messageEvent(std::to_string(i))) << i;
    ASSERT_EQ(log.calls[2 * i + 1], "flush") << i;
  }
  EXPECT_EQ(log.calls[2 * count], "write " + errorEvent("完"));
}

TEST(AnswerEventWriterTest, AClientThatWentAwayStopsTheWritingButNeverTheSender) {
  const std::string first = messageEvent("第一");
  http::ResponseRecorder recorder;
  recorder.failWritesAfter(first.size() + 3);
  {
    AnswerEventWriter events(recorder);
    events.send(first);
    // Far more than may wait at once: none of these may block once writes fail.
    for (size_t i = 0; i < AnswerEventWriter::kMaxQueuedLines * 4; ++i) events.send(messageEvent("后"));
  }
  EXPECT_EQ(recorder.body(), first + messageEvent("后").substr(0, 3));
  EXPECT_EQ(recorder.bodyAtLastFlush(), first);
}

TEST(AnswerEventWriterTest, WritableTurnsFalseOnceAWriteFails) {
  http::ResponseRecorder recorder;
  recorder.failWritesAfter(0);
  AnswerEventWriter events(recorder);
  EXPECT_TRUE(events.writable());
  events.send(loadingEvent());
  // The sender notices the failure on its own thread. It takes at most two
  // full queues before it writes the first line, so more sends than that
  // must wait for it.
  for (size_t i = 0; i < AnswerEventWriter::kMaxQueuedLines * 3 + 2 && events.writable(); ++i) {
    events.send(generatingEvent());
  }
  EXPECT_FALSE(events.writable());
}

}  // namespace
}  // namespace velmo::server
