#include "engine/device_plan.h"

namespace velmo::engine {

namespace {

// The Vulkan loader reads its drivers from these variables' files when they
// are set (VK_DRIVER_FILES since loader 1.3.207, VK_ICD_FILENAMES before);
// /dev/null is no driver manifest, so none is loaded. Implicit layers
// (overlays, capture tools) are third-party code too.
const std::vector<std::string> kNoGraphicsDrivers = {
    "VK_DRIVER_FILES=/dev/null",
    "VK_ICD_FILENAMES=/dev/null",
    "VK_LOADER_LAYERS_DISABLE=~all~",
};

}  // namespace

std::string_view devicePreferenceName(DevicePreference preference) {
  return preference == DevicePreference::CpuOnly ? "cpu" : "auto";
}

std::optional<DevicePreference> parseDevicePreference(std::string_view name) {
  if (name == "auto") return DevicePreference::Automatic;
  if (name == "cpu") return DevicePreference::CpuOnly;
  return std::nullopt;
}

DevicePlan planDevices(DevicePreference preference, const base::Result<std::vector<EngineDevice>>& listed) {
  if (preference == DevicePreference::CpuOnly || !listed.ok()) {
    return DevicePlan{{"--n-gpu-layers", "0", "--device", "none"}, kNoGraphicsDrivers, {}};
  }
  if (listed->empty()) return DevicePlan{{"--n-gpu-layers", "99"}, {}, {}};
  return DevicePlan{{"--n-gpu-layers", "auto"}, {}, *listed};
}

DeviceSummary summarizeDevices(const std::vector<EngineDevice>& devices) {
  if (devices.empty()) return DeviceSummary{"CPU", 0};
  DeviceSummary summary;
  for (const EngineDevice& device : devices) {
    if (!summary.name.empty()) summary.name += " + ";
    summary.name += device.description;
    summary.memoryMib += device.memoryMib;
  }
  return summary;
}

}  // namespace velmo::engine
