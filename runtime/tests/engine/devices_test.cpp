// The engine's device listing, the device plan built from it, and the rule
// that gives up a load.
#include <gtest/gtest.h>
#include <utime.h>

#include "engine/device_list.h"
#include "engine/device_plan.h"
#include "engine/load_deadline.h"
#include "fake_engine.h"

namespace velmo::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// Flattens each device into one string, such as "Vulkan0|Fake GPU|8192|7000", so that whole lists
// can be compared and a mismatch prints readably.
std::vector<std::string> names(const std::vector<EngineDevice>& devices) {
  std::vector<std::string> out;
  for (const EngineDevice& device : devices) {
    out.push_back(device.name + "|" + device.description + "|" + std::to_string(device.memoryMib) + "|" +
                  std::to_string(device.freeMib));
  }
  return out;
}

// Two outcomes must stay distinct: an empty list means the engine listed its devices and has none,
// while no value means the output held no listing at all.
TEST(DeviceList, ParsesWhatLlamaServerPrints) {
  struct Case {
    const char* output;
    std::optional<std::vector<std::string>> expected;
  };
  // Descriptions contain parentheses and commas themselves, so the memory figures have to be taken
  // from the last group. Carriage returns are dropped, a log line between two devices does not end
  // the listing, and a device line counts only after the heading.
  const Case cases[] = {
      // The Vulkan backend's log lines (stderr) around the listing (stdout).
      {"ggml_vulkan: Found 1 Vulkan devices:\n"
       "ggml_vulkan: 0 = llvmpipe (LLVM 15.0.6, 256 bits) (llvmpipe) | uma: 1 | fp16: 1\n"
       "load_backend: loaded Vulkan backend from /e/libggml-vulkan.so\n"
       "Available devices:\n"
       "  Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (24045 MiB, 24045 MiB free)\n",
       std::vector<std::string>{"Vulkan0|llvmpipe (LLVM 15.0.6, 256 bits)|24045|24045"}},
      {"Available devices:\r\n  Vulkan0: AMD Radeon RX 7600 (RADV NAVI33) (8176 MiB, 7900 MiB free)\r\n"
       "load_backend: late line\n"
       "  Vulkan1: Intel(R) Arc(tm) A770 Graphics (DG2) (16288 MiB, 16000 MiB free)\n",
       std::vector<std::string>{"Vulkan0|AMD Radeon RX 7600 (RADV NAVI33)|8176|7900",
                                "Vulkan1|Intel(R) Arc(tm) A770 Graphics (DG2)|16288|16000"}},
      {"load_backend: loaded CPU backend\nAvailable devices:\n  (none)\n", std::vector<std::string>{}},
      {"Available devices:\n", std::vector<std::string>{}},
      {"  Vulkan0: not after the heading (1 MiB, 1 MiB free)\n", std::nullopt},
      {"error: invalid argument: --list-devices\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto devices = parseDeviceList(c.output);
    // Must stop the test on a mismatch: below, expected is dereferenced whenever devices has a
    // value.
    ASSERT_EQ(devices.has_value(), c.expected.has_value());
    if (devices) {
      EXPECT_EQ(names(*devices), *c.expected);
    }
  }
}

TEST(DeviceList, AsksTheEngineAndReportsEveryWayItFails) {
  FakeEngine gpu(R"({"devices":[{"name":"Vulkan0","description":"Fake GPU","memory_mib":8192,"free_mib":7000}]})");
  auto listed = listEngineDevices(gpu.bin(), 20s);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(names(*listed), std::vector<std::string>{"Vulkan0|Fake GPU|8192|7000"});

  // A fake without a script has no devices, which is a success with an empty list and not a
  // failure.
  FakeEngine none;
  auto empty = listEngineDevices(none.bin(), 20s);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  struct Failure {
    const char* script;
    std::chrono::milliseconds timeout;
    const char* message;
  };
  // Only the hanging engine has to use up its timeout, so it gets 1 s; the others end by
  // themselves well within 20 s. A crash is reported by its signal, an ordinary failure by its
  // exit status.
  const Failure failures[] = {
      {R"({"list_devices":"crash"})", 20s, "列出推理设备失败: signal: segmentation fault"},
      {R"({"list_devices":"garbage"})", 20s, "列出推理设备失败: exit status 1"},
      {R"({"list_devices":"hang"})", 1s, "列出推理设备超时"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.script);
    FakeEngine engine(f.script);
    auto failed = listEngineDevices(engine.bin(), f.timeout);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), f.message);
  }
  // The engine file does not exist, so it cannot be started; only the failure is checked, not its
  // text.
  auto missing = listEngineDevices(none.dir() + "/no-such-engine", 2s);
  EXPECT_FALSE(missing.ok());
}

TEST(DeviceList, CacheAsksOncePerEngineFile) {
  FakeEngine gpu(R"({"devices":[{"name":"Vulkan0","description":"Fake GPU","memory_mib":8192,"free_mib":7000}]})");
  // listings() counts how often the fake was really asked, which shows whether an answer came from
  // the cache.
  DeviceCache cache(20s);
  ASSERT_TRUE(cache.devices(gpu.bin()).ok());
  ASSERT_TRUE(cache.devices(gpu.bin()).ok());
  EXPECT_EQ(gpu.listings(), 1u);

  // An engine file replaced (an update) is asked again.
  utimbuf older{1'000'000, 1'000'000};
  // The new modification time is older than the real one, yet the engine must be asked again. The
  // cache therefore has to look for a changed time, not for a later one.
  ASSERT_EQ(::utime(gpu.bin().c_str(), &older), 0);
  ASSERT_EQ(names(*cache.devices(gpu.bin())), std::vector<std::string>{"Vulkan0|Fake GPU|8192|7000"});
  EXPECT_EQ(gpu.listings(), 2u);

  // A failed listing is kept too: a driver that crashes is not asked at every health request.
  FakeEngine crashing(R"({"list_devices":"crash"})");
  EXPECT_FALSE(cache.devices(crashing.bin()).ok());
  EXPECT_FALSE(cache.devices(crashing.bin()).ok());
  EXPECT_EQ(crashing.listings(), 1u);
}

TEST(DevicePlan, FollowsThePreferenceAndTheListing) {
  const std::vector<EngineDevice> gpu = {{"Vulkan0", "Fake GPU", 8192, 7000}};
  // These variables keep the Vulkan loader from finding any driver or layer, so a broken driver is
  // not even loaded. Both driver variables are set because loaders differ in which name they know.
  const std::vector<std::string> noDrivers = {"VK_DRIVER_FILES=/dev/null", "VK_ICD_FILENAMES=/dev/null",
                                              "VK_LOADER_LAYERS_DISABLE=~all~"};
  const std::vector<std::string> cpuArgs = {"--n-gpu-layers", "0", "--device", "none"};
  struct Case {
    const char* name;
    DevicePreference preference;
    base::Result<std::vector<EngineDevice>> listed;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string shown;
  };
  // A failed listing gives the same plan as the CPU-only preference, since the drivers may be what
  // failed. An empty listing is different: it keeps the environment untouched and asks for 99
  // layers. With a GPU the engine chooses the number of layers itself.
  const Case cases[] = {
      {"gpu", DevicePreference::Automatic, gpu, {"--n-gpu-layers", "auto"}, {}, "Fake GPU"},
      {"no gpu", DevicePreference::Automatic, std::vector<EngineDevice>{}, {"--n-gpu-layers", "99"}, {}, "CPU"},
      {"cpu only", DevicePreference::CpuOnly, gpu, cpuArgs, noDrivers, "CPU"},
      {"listing failed", DevicePreference::Automatic, base::Error("列出推理设备超时"), cpuArgs, noDrivers, "CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePlan plan = planDevices(c.preference, c.listed);
    EXPECT_EQ(plan.arguments, c.arguments);
    EXPECT_EQ(plan.environment, c.environment);
    // The name comes from the devices in the plan, not from the listing: with CPU only it is "CPU"
    // although a GPU was listed.
    EXPECT_EQ(summarizeDevices(plan.devices).name, c.shown);
  }
}

TEST(DevicePlan, SummaryNamesEveryGpuWithTheirMemory) {
  DeviceSummary two = summarizeDevices({{"Vulkan0", "GPU A", 8192, 1}, {"Vulkan1", "GPU B", 4096, 1}});
  EXPECT_EQ(two.name, "GPU A + GPU B");
  // Total memory is added up, 8192 + 4096 = 12288; the free memory of 1 MiB each plays no part.
  EXPECT_EQ(two.memoryMib, 12288);
  DeviceSummary cpu = summarizeDevices({});
  EXPECT_EQ(cpu.name, "CPU");
  EXPECT_EQ(cpu.memoryMib, 0);
}

TEST(DevicePlan, PreferenceNamesRoundTrip) {
  for (DevicePreference preference : {DevicePreference::Automatic, DevicePreference::CpuOnly}) {
    EXPECT_EQ(parseDevicePreference(devicePreferenceName(preference)), preference);
  }
  // Matching is exact: other case, a trailing space or an empty string gives no value instead of
  // falling back to a default.
  for (const char* bad : {"", "gpu", "CPU", "auto "}) EXPECT_EQ(parseDevicePreference(bad), std::nullopt) << bad;
}

TEST(LoadDeadline, CountsFromTheLastGrowthOfTheLogUpToTheCeiling) {
  // The times are made up and passed in, so the test never sleeps.
  auto t0 = LoadDeadline::Clock::time_point{} + 1h;
  // The log starts at 100 bytes; a load is given up after 10 s without growth, or after 60 s in
  // total.
  LoadDeadline deadline(t0, 100, 10s, 60s);
  EXPECT_FALSE(deadline.passed(t0 + 9s));
  // The limit itself already counts as passed: 9 s is still in time, 10 s is not.
  EXPECT_TRUE(deadline.passed(t0 + 10s));  // quiet since the start

  deadline.noteLogSize(100, t0 + 8s);  // no growth: no progress
  EXPECT_TRUE(deadline.passed(t0 + 10s));
  // Growth to 150 bytes at 9 s restarts the quiet period, so the deadline moves from 10 s to 19 s.
  deadline.noteLogSize(150, t0 + 9s);
  EXPECT_FALSE(deadline.passed(t0 + 18s));
  EXPECT_TRUE(deadline.passed(t0 + 19s));

  // Growing all along still ends at the ceiling.
  for (int s = 10; s < 60; ++s) deadline.noteLogSize(150 + s, t0 + std::chrono::seconds(s));
  EXPECT_FALSE(deadline.passed(t0 + 59s));
  EXPECT_TRUE(deadline.passed(t0 + 60s));
}

}  // namespace
}  // namespace velmo::engine
