/*
 * Exercises a registry that holds at most one running stream per chat, together with the function
 * that cancels it. Registering returns a handle, and the stream gives it back to clearStream when
 * it ends, so that a late end cannot remove a successor's entry. The cancel functions here count
 * their calls, and those counts show which operation ran which function.
 */
#include "answers/stream_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmo::answers {
namespace {

TEST(StreamRegistry, NewerStreamCancelsTheOlderAndClearKeepsTheNewer) {
  StreamRegistry registry;
  int olderCancels = 0;
  int newerCancels = 0;
  auto older = registry.registerStream("chat", [&] { ++olderCancels; });
  EXPECT_EQ(olderCancels, 0);
  auto newer = registry.registerStream("chat", [&] { ++newerCancels; });
  EXPECT_EQ(olderCancels, 1);

  // The older stream ending must not remove the newer one's entry.
  registry.clearStream("chat", older);
  EXPECT_EQ(olderCancels, 2);  // clearing releases the stream's own context
  // True shows that the newer entry outlived the clearing of the older one.
  EXPECT_TRUE(registry.cancelStream("chat"));
  EXPECT_EQ(newerCancels, 1);

  registry.clearStream("chat", newer);
  EXPECT_FALSE(registry.cancelStream("chat"));
  // One call came from cancelStream and one from clearStream; the last cancelStream found no entry
  // and added none.
  EXPECT_EQ(newerCancels, 2);
}

TEST(StreamRegistry, CancelOnlyTouchesItsOwnChatAndKeepsTheEntry) {
  StreamRegistry registry;
  int a = 0;
  int b = 0;
  auto taskA = registry.registerStream("a", [&] { ++a; });
  auto taskB = registry.registerStream("b", [&] { ++b; });
  EXPECT_FALSE(registry.cancelStream("c"));
  EXPECT_TRUE(registry.cancelStream("a"));
  EXPECT_TRUE(registry.cancelStream("a"));  // still registered until the stream clears it
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0);
}

// A cancel function that uses the registry itself would deadlock if it ran
// under the registry's lock.
TEST(StreamRegistry, CancelFunctionsRunOutsideTheLock) {
  StreamRegistry registry;
  bool reentered = false;
  // Runs when the second stream registers. "other" has no entry yet, so the inner call returns
  // false and sets the flag to true.
  auto first = registry.registerStream("chat", [&] { reentered = !registry.cancelStream("other"); });
  auto second = registry.registerStream("chat", [&] { registry.registerStream("other", [] {}); });
  EXPECT_TRUE(reentered);
  EXPECT_TRUE(registry.cancelStream("chat"));
  // Clearing runs the second function once more, so "other" is registered again and is still there
  // for the last check.
  registry.clearStream("chat", second);
  EXPECT_TRUE(registry.cancelStream("other"));
}

TEST(StreamRegistry, ManyThreadsRegisteringOneChatLeaveOneEntry) {
  StreamRegistry registry;
  std::atomic<int> cancels{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto task = registry.registerStream("chat", [&] { ++cancels; });
        registry.cancelStream("chat");
        registry.clearStream("chat", task);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(registry.cancelStream("chat"));
  // 4 threads times 200 rounds make 800 streams, and each clearStream runs its own stream's
  // function at least once. Replacements and cancelStream add more, depending on how the threads
  // interleave, so only a lower bound is fixed.
  EXPECT_GE(cancels.load(), 800);
}

}  // namespace
}  // namespace velmo::answers
