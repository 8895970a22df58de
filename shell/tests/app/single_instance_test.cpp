/*
 * Checks how two starts on one data directory sort themselves out. One claim on the directory
 * succeeds and serves activation requests; a later claim comes back empty, and that start asks the
 * running one to show itself. Both sides live in one process here, tied together only by the
 * temporary directory they share.
 */
#include "lib/app/single_instance.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, ALaterStartFindsTheFirstAndAsksItToShowItsWindow) {
  testing::TempDir dir;
  auto first = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  std::atomic<int> activations{0};
  ASSERT_TRUE((**first)->serve([&](std::string) { ++activations; }).ok());

  // A claim has three outcomes: an error, an empty value when another instance holds the
  // directory, or the instance itself. Being second is therefore ok() without a value.
  auto second = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value()) << "two instances on one data directory";
  ASSERT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  ASSERT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  // Read with no further waiting, so each activation call must return only after the callback has
  // run.
  EXPECT_EQ(activations, 2);
}

TEST(SingleInstance, AFirstInstanceThatIsStillStartingIsWaitedFor) {
  testing::TempDir dir;
  auto first = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  std::atomic<int> activations{0};
  std::thread late([&] {
    // The directory is already claimed but nobody serves it yet, so the request below has to keep
    // trying for about 300 ms, well within its 10 s limit.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((**first)->serve([&](std::string) { ++activations; }).ok());
  });
  EXPECT_TRUE(activateRunningInstance(dir.path(), 10s).ok());
  late.join();
  EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, ReleasedForARestartTheLockIsFreeAndNobodyAnswers) {
  testing::TempDir dir;
  auto first = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE((**first)->serve([](std::string) {}).ok());
  (**first)->release();

  auto next = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->has_value());
  // next holds the claim but does not serve yet, so the short limit runs out and the call reports
  // that nobody answered.
  auto activated = activateRunningInstance(dir.path(), 200ms);
  ASSERT_FALSE(activated.ok());
  EXPECT_NE(activated.error().message().find("正在运行的 Velmo 没有回应"), std::string::npos);

  // The released instance's socket is gone; the next one makes its own.
  std::atomic<int> activations{0};
  ASSERT_TRUE((**next)->serve([&](std::string) { ++activations; }).ok());
  EXPECT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  EXPECT_EQ(activations, 1);
}

// The later start's activation token reaches the first instance, which
// needs it to take the focus; only a well-formed token is passed on.
TEST(SingleInstance, TheLaterStartsActivationTokenIsPassedOn) {
  testing::TempDir dir;
  auto first = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  std::mutex mu;
  std::vector<std::string> tokens;
  ASSERT_TRUE((**first)->serve([&](std::string token) {
                 // The callback runs while the test's own thread waits in activateRunningInstance,
                 // so the vector needs a lock.
                 std::lock_guard lock(mu);
                 tokens.push_back(std::move(token));
               }).ok());

  // The Wayland variable wins when both are set. A value with a space or a tab is dropped and
  // arrives as an empty string, as does no value at all.
  struct Case {
    const char* wayland;  // XDG_ACTIVATION_TOKEN
    const char* x11;      // DESKTOP_STARTUP_ID
    std::string passed;
  } cases[] = {
      {nullptr, nullptr, ""},
      {nullptr, "launcher-1234-host-velmo-0_TIME98765", "launcher-1234-host-velmo-0_TIME98765"},
      {"wayland-token-7f3a", "launcher-1-host-velmo-0_TIME1", "wayland-token-7f3a"},
      {"two words", nullptr, ""},
      {"", "bad\tid", ""},
  };
  for (const Case& c : cases) {
    // A null must unset the variable, or the value from the case before would leak into this one.
    c.wayland ? ::setenv("XDG_ACTIVATION_TOKEN", c.wayland, 1) : ::unsetenv("XDG_ACTIVATION_TOKEN");
    c.x11 ? ::setenv("DESKTOP_STARTUP_ID", c.x11, 1) : ::unsetenv("DESKTOP_STARTUP_ID");
    ASSERT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  }
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
  std::lock_guard lock(mu);
  // One entry per case: a dropped token still activates the first instance.
  ASSERT_EQ(tokens.size(), std::size(cases));
  for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], cases[i].passed) << i;
}

}  // namespace
}  // namespace velmo::shell
