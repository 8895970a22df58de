#include "lib/app/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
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
  ASSERT_TRUE((**first)->serve([&] { ++activations; }).ok());

  auto second = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value()) << "two instances on one data directory";
  ASSERT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  ASSERT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  EXPECT_EQ(activations, 2);
}

TEST(SingleInstance, AFirstInstanceThatIsStillStartingIsWaitedFor) {
  testing::TempDir dir;
  auto first = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  std::atomic<int> activations{0};
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((**first)->serve([&] { ++activations; }).ok());
  });
  EXPECT_TRUE(activateRunningInstance(dir.path(), 10s).ok());
  late.join();
  EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, ReleasedForARestartTheLockIsFreeAndNobodyAnswers) {
  testing::TempDir dir;
  auto first = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE((**first)->serve([] {}).ok());
  (**first)->release();

  auto next = PrimaryInstance::claim(dir.path());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->has_value());
  auto activated = activateRunningInstance(dir.path(), 200ms);
  ASSERT_FALSE(activated.ok());
  EXPECT_NE(activated.error().message().find("正在运行的 Velmo 没有回应"), std::string::npos);

  // The released instance's socket is gone; the next one makes its own.
  std::atomic<int> activations{0};
  ASSERT_TRUE((**next)->serve([&] { ++activations; }).ok());
  EXPECT_TRUE(activateRunningInstance(dir.path(), 5s).ok());
  EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace velmo::shell
