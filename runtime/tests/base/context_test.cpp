/*
 * Checks how cancellation and deadlines travel through a tree of contexts: down to children, not
 * up to the parent, and into a sleep that is under way. Some tests use real delays, so a missed
 * wake-up shows as a wait of seconds or more.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto parent = Context::background();
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withCancel(child);
  std::atomic<int> calls{0};
  std::stop_callback cb(grandchild->token(), [&] { ++calls; });
  EXPECT_FALSE(grandchild->done());
  parent->cancel();
  // The repeated cancel must change nothing: the callback two levels down still counts one call.
  parent->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(grandchild->err().has_value());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  EXPECT_TRUE(grandchild->err()->canceled());
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto parent = Context::background();
  auto child = Context::withCancel(parent);
  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(parent->err().has_value());
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto parent = Context::background();
  parent->cancel();
  // The cancel came before the child existed, so the child can only learn of it while it is being
  // created.
  EXPECT_TRUE(Context::withCancel(parent)->done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withCancel(ctx);
  EXPECT_FALSE(ctx->sleepFor(5s));  // woken by the deadline, not the full sleep
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
  // The child takes over the reason from above: a deadline, not a plain cancel.
  EXPECT_TRUE(child->err()->is(ErrorKind::DeadlineExceeded));
}

TEST(Context, SleepEndsPromptlyOnCancelFromAnotherThread) {
  auto ctx = Context::background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_FALSE(ctx->sleepFor(60s));  // true only if the full minute passed
  t.join();
  // On an ended context even an empty wait returns false.
  EXPECT_FALSE(ctx->sleepFor(0ms));
}

TEST(Context, DroppedChildDoesNotOutliveItsRegistration) {
  auto parent = Context::background();
  // Each returned pointer is a temporary that dies with its statement, so these children are gone
  // before the cancel.
  for (int i = 0; i < 1000; ++i) Context::withCancel(parent);
  auto kept = Context::withCancel(parent);
  parent->cancel();  // must not touch the freed children (AddressSanitizer would report it)
  EXPECT_TRUE(kept->done());
}

}  // namespace
}  // namespace velmo::base
