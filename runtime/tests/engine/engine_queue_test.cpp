/*
 * Checks the line in which chats wait for the engine. take() blocks until the caller's turn comes
 * or its context ends, and the Turn it returns holds the place until destroyed; takeIfIdle() gives
 * up at once when the queue is busy. The tests keep the first turn on the main thread, line up
 * other threads behind it, and watch waiting() so that the arrival order is settled before the
 * turn is given back.
 */
#include "engine/engine_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::engine {
namespace {

using namespace std::chrono_literals;

// Waits until `condition` holds, for at most ten seconds.
template <typename Condition>
bool eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

TEST(EngineQueue, TurnsComeInArrivalOrderAndOnlyOtherChatsCountAsWaiting) {
  EngineQueue queue;
  auto first = queue.take(*base::Context::background(), "a");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->waited());

  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> queuedEvents{0};
  std::vector<std::thread> askers;
  // The same chat again, then another chat, then a third: each waits behind
  // the one before, and only the other chats hear that they wait.
  for (std::string chat : {"a", "b", "c"}) {
    askers.emplace_back([&, chat] {
      auto turn = queue.take(*base::Context::background(), chat, [&, chat] {
        if (chat != "a") ++queuedEvents;
      });
      ASSERT_TRUE(turn.ok());
      EXPECT_TRUE(turn->waited());
      // The turn is still held while the chat is recorded, so the entries follow the order of the
      // turns and not the threads' scheduling.
      std::lock_guard lock(mu);
      order.push_back(chat);
    });
    // The next asker arrives only once this one is in line.
    ASSERT_TRUE(eventually([&] { return queue.waiting() == askers.size(); }));
  }
  EXPECT_FALSE(queue.idleSince().has_value());
  EXPECT_FALSE(queue.takeIfIdle().has_value()) << "upkeep jumped the line";
  { EngineQueue::Turn done = std::move(*first); }
  // The first turn ended with the block just above. Without that the askers would wait on, and
  // these joins would never return.
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // Chats "b" and "c" make two; the callback leaves "a" out of the count.
  EXPECT_EQ(queuedEvents, 2);
  EXPECT_TRUE(queue.idleSince().has_value());
  EXPECT_TRUE(queue.takeIfIdle().has_value());
}

TEST(EngineQueue, AWaiterWhoseContextEndsLeavesTheLine) {
  EngineQueue queue;
  auto holder = queue.take(*base::Context::background(), "a");
  ASSERT_TRUE(holder.ok());
  auto leaving = base::Context::withCancel(base::Context::background());
  std::atomic<bool> left{false};
  std::thread quitter([&] {
    auto turn = queue.take(*leaving, "b");
    EXPECT_FALSE(turn.ok());
    EXPECT_TRUE(turn.error().canceled());
    left = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));
  std::atomic<bool> served{false};
  std::thread stayer([&] {
    auto turn = queue.take(*base::Context::background(), "c");
    EXPECT_TRUE(turn.ok());
    served = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.waiting() == 2; }));  // behind the quitter
  // The quitter must come back with a canceled error while the holder still has its turn, so
  // leaving the line cannot depend on a turn being freed.
  leaving->cancel();
  EXPECT_TRUE(eventually([&] { return left.load(); }));
  EXPECT_FALSE(served) << "the holder still has its turn";
  { EngineQueue::Turn done = std::move(*holder); }
  EXPECT_TRUE(eventually([&] { return served.load(); }));
  quitter.join();
  stayer.join();
}

}  // namespace
}  // namespace velmo::engine
