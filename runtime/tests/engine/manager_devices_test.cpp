// The engine manager's device choice and load time-out, with the fake engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/manager.h"
#include "fake_engine.h"

namespace velmo::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::fastTimings;

// One GPU with different total and free memory, so a status that gives 8192 is known to report the
// total and not the 7000 that are free.
constexpr char kFakeGpu[] =
    R"({"devices":[{"name":"Vulkan0","description":"Fake GPU","memory_mib":8192,"free_mib":7000}]})";

// The values following `flag` in `args`, or "" when it is absent.
std::string option(const std::vector<std::string>& args, const std::string& flag) {
  // A flag that stands last, with no value after it, gives "" just like an absent one. For
  // {"--device", "none"} the result for "--device" is "none".
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

// The model and its path never change here, so a restart between two loads of one manager comes
// from what the test changed in between.
base::Result<EngineEndpoint> load(Manager& manager, int contextLength = 8192) {
  return manager.ensureLoaded(*base::Context::background(), "m", "/models/m.gguf", "", contextLength);
}

TEST(EngineManagerDevices, AGpuGetsTheLayersThatFitAndIsReported) {
  FakeEngine fake(kFakeGpu);
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  // Health never waits for a listing: before one, the device is not known.
  EXPECT_EQ(manager->status().device, "");
  // Asking for the status must not start a listing either.
  EXPECT_EQ(fake.listings(), 0u);

  ASSERT_TRUE(load(*manager).ok());
  ASSERT_EQ(fake.starts().size(), 1u);
  // "auto" leaves the number of layers to the engine. No device is named and no VK_* variable is
  // set, so the engine makes its own choice.
  EXPECT_EQ(option(fake.starts()[0], "--n-gpu-layers"), "auto");
  EXPECT_EQ(option(fake.starts()[0], "--device"), "");
  EXPECT_TRUE(fake.environments()[0].empty());
  EngineStatus status = manager->status();
  EXPECT_EQ(status.device, "Fake GPU");
  EXPECT_EQ(status.deviceMemoryMib, 8192);
  EXPECT_EQ(fake.listings(), 1u);  // the start and the status share one listing
}

TEST(EngineManagerDevices, SettingThePreferenceListsTheDevicesInTheBackground) {
  FakeEngine fake(kFakeGpu);
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  manager->setDevicePreference(DevicePreference::Automatic);
  std::string device;
  // Looks up to 400 times, 50 ms apart, which is about 20 seconds, and stops as soon as a device
  // is known.
  for (int i = 0; i < 400 && device.empty(); ++i) {
    device = manager->status().device;
    if (device.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(device, "Fake GPU");
  ASSERT_TRUE(load(*manager).ok());
  // The load uses the listing made in the background and does not ask a second time.
  EXPECT_EQ(fake.listings(), 1u);
}

TEST(EngineManagerDevices, AManagerEndsWhileAListingHangs) {
  // The listing never returns by itself, so the test would stall if the status or the manager's
  // end waited for it.
  FakeEngine fake(R"({"list_devices":"hang"})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  manager->setDevicePreference(DevicePreference::Automatic);
  while (fake.listings() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(manager->status().device, "");
  // The destructor stops the listing instead of waiting out its time-out.
  manager.reset();
}

TEST(EngineManagerDevices, CpuOnlyHidesTheDriversAndRestartsARunningGpuEngine) {
  FakeEngine fake(kFakeGpu);
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  ASSERT_TRUE(load(*manager).ok());
  pid_t gpuChild = manager->childPid();

  manager->setDevicePreference(DevicePreference::CpuOnly);
  // The status follows the new preference right away, before the next load replaces the running
  // engine.
  EngineStatus status = manager->status();
  EXPECT_EQ(status.device, "CPU");
  EXPECT_EQ(status.deviceMemoryMib, 0);
  ASSERT_TRUE(load(*manager).ok());
  EXPECT_NE(manager->childPid(), gpuChild);
  ASSERT_EQ(fake.starts().size(), 2u);
  EXPECT_EQ(option(fake.starts()[1], "--device"), "none");
  EXPECT_EQ(option(fake.starts()[1], "--n-gpu-layers"), "0");
  std::map<std::string, std::string> hidden = {
      {"VK_DRIVER_FILES", "/dev/null"}, {"VK_ICD_FILENAMES", "/dev/null"}, {"VK_LOADER_LAYERS_DISABLE", "~all~"}};
  // The whole map is compared, so a further VK_* variable would fail too. The drivers are hidden
  // through the environment in addition to the "none" given as device.
  EXPECT_EQ(fake.environments()[1], hidden);

  // Same preference, same engine: nothing restarts.
  pid_t cpuChild = manager->childPid();
  ASSERT_TRUE(load(*manager).ok());
  EXPECT_EQ(manager->childPid(), cpuChild);

  manager->setDevicePreference(DevicePreference::Automatic);
  ASSERT_TRUE(load(*manager).ok());
  // Three starts in all: GPU, CPU and GPU again. The load with an unchanged preference added none.
  ASSERT_EQ(fake.starts().size(), 3u);
  EXPECT_EQ(option(fake.starts()[2], "--n-gpu-layers"), "auto");
}

TEST(EngineManagerDevices, CpuOnlyNeverAsksTheDrivers) {
  FakeEngine fake(kFakeGpu);
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  manager->setDevicePreference(DevicePreference::CpuOnly);
  EXPECT_EQ(manager->status().device, "CPU");
  ASSERT_TRUE(load(*manager).ok());
  // With this preference, both the status and the load are answered without a listing.
  EXPECT_EQ(fake.listings(), 0u);
}

TEST(EngineManagerDevices, AnEngineThatCrashesListingDevicesStartsOnTheCpu) {
  FakeEngine fake(R"({"list_devices":"crash"})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  // A crash while listing is not a failed load: the engine starts as if CPU only were set, with
  // the drivers hidden.
  ASSERT_TRUE(load(*manager).ok());
  EXPECT_EQ(manager->status().device, "CPU");
  EXPECT_EQ(option(fake.starts()[0], "--device"), "none");
  EXPECT_EQ(fake.environments()[0].at("VK_DRIVER_FILES"), "/dev/null");
}

// A first start on a GPU may spend minutes compiling shaders: the load goes
// on while the engine's log grows, and gives up only after a quiet spell.
TEST(EngineManagerDevices, LoadTimeOutCountsFromTheLastProgress) {
  // Margins for a busy machine, where the engine's interpreter alone may
  // take seconds to start.
  EngineTimings timings = fastTimings();
  // The quiet spell allowed is shorter than the 9 seconds these engines need. The first one writes
  // to its log every 100 ms and must succeed, which it can only if each sign of progress starts
  // the count again.
  timings.readyTimeout = 5'000ms;
  FakeEngine busy(R"({"ready_after_ms":9000,"log_every_ms":100})");
  auto patient = Manager::create(busy.bin(), busy.home(), timings);
  auto loaded = load(*patient);
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();

  // The same 9 seconds without any log output: the load gives up after 5 quiet seconds.
  FakeEngine silent(R"({"ready_after_ms":9000})");
  auto strict = Manager::create(silent.bin(), silent.home(), timings);
  auto timedOut = load(*strict);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().message(),
            "模型加载超时：推理引擎在 5 秒内没有任何进展，仍未准备就绪。详细信息请查看日志 " + strict->logPath());
  // A load that timed out must not leave its engine process behind.
  EXPECT_EQ(strict->childPid(), 0);

  // Limits the whole load, whatever the progress. The next engine logs every 100 ms, so the
  // 5-second quiet limit is not reached and the 7 seconds end the load, with a message of their
  // own.
  timings.loadCeiling = 7'000ms;
  FakeEngine endless(R"({"ready_after_ms":-1,"log_every_ms":100})");
  auto capped = Manager::create(endless.bin(), endless.home(), timings);
  auto capDeadline = load(*capped);
  ASSERT_FALSE(capDeadline.ok());
  EXPECT_EQ(capDeadline.error().message(),
            "模型加载超时：推理引擎加载了 7 秒仍未准备就绪。详细信息请查看日志 " + capped->logPath());
}

}  // namespace
}  // namespace velmo::engine
