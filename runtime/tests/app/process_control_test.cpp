/*
 * Checks the callback that fires once the process's parent id differs from the recorded one, and
 * that a write to a pipe without a reader returns an error. The watcher cases start real threads
 * and tell the outcomes apart by whether a joinable thread comes back and how often the callback
 * ran.
 */
#include "app/process_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velmo::app {
namespace {

using namespace std::chrono_literals;

TEST(WatchParent, StopsWhenTheParentChanges) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::atomic<int> stops{0};
  // A recorded parent that is not the current one: as if the parent had died.
  std::thread watch = watchParent(ctx, ::getppid() + 1, [&] {
    ++stops;
    ctx->cancel();
  }, 10ms);
  ASSERT_TRUE(watch.joinable());
  watch.join();
  EXPECT_EQ(stops, 1);
}

TEST(WatchParent, EndsWithTheContextWhileTheParentLives) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::atomic<int> stops{0};
  std::thread watch = watchParent(ctx, ::getppid(), [&] { ++stops; }, 10ms);
  // Five times the 10ms handed to watchParent, so a wrong stop has time to be counted before the
  // cancel.
  ctx->sleepFor(50ms);
  ctx->cancel();
  watch.join();
  EXPECT_EQ(stops, 0);
}

TEST(WatchParent, WatchesNothingWithoutARealParent) {
  auto ctx = base::Context::background();
  // On Linux 1 is init, which adopts orphans, and getppid gives 0 for a parent outside the
  // process's PID namespace.
  for (pid_t ppid : {0, 1}) {
    std::thread watch = watchParent(ctx, ppid, [] { FAIL() << "stop called"; }, 1ms);
    EXPECT_FALSE(watch.joinable());
  }
}

TEST(IgnoreBrokenPipes, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  ignoreBrokenPipes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace velmo::app
