#include "answers/answer_events.h"

#include <gtest/gtest.h>

#include "http/response_recorder.h"

namespace velmo::answers {
namespace {

// Events wait for the save of the question: nothing reaches the client
// before release(), then everything in order; after discard(), nothing ever.
TEST(HeldAnswerEvents, NothingLeavesBeforeTheReleaseThenAllInOrder) {
  http::ResponseRecorder recorder;
  {
    HeldAnswerEvents events(recorder);
    events.send(loadingEvent());
    events.send(messageEvent("一"));
    EXPECT_FALSE(recorder.headerWritten());
    EXPECT_EQ(recorder.body(), "");
    events.release();
    events.send(messageEvent("二"));
  }
  EXPECT_EQ(recorder.headers().get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(recorder.body(), loadingEvent() + messageEvent("一") + messageEvent("二"));
}

TEST(HeldAnswerEvents, DiscardedEventsNeverLeave) {
  http::ResponseRecorder recorder;
  {
    HeldAnswerEvents events(recorder);
    events.send(loadingEvent());
    events.discard();
    events.send(errorEvent("x"));
    events.release();  // too late: the caller writes the response now
  }
  EXPECT_FALSE(recorder.headerWritten());
  EXPECT_EQ(recorder.body(), "");
}

}  // namespace
}  // namespace velmo::answers
