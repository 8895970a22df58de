// How the engine is started on the devices it has: the user's preference
// (the settings file), what the engine listed (device_list.h), and from them
// the device arguments, the child's environment and the device reported to
// the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/device_list.h"

namespace velmo::engine {

enum class DevicePreference {
  Automatic,  // the GPU when the engine has one, else the CPU
  CpuOnly,    // for a graphics driver that misbehaves
};

// The settings file's names: "auto" and "cpu".
std::string_view devicePreferenceName(DevicePreference preference);
std::optional<DevicePreference> parseDevicePreference(std::string_view name);

struct DevicePlan {
  // Take the place of "--n-gpu-layers" "99" in the engine's arguments.
  std::vector<std::string> arguments;
  // "NAME=value" entries set for the engine child only.
  std::vector<std::string> environment;
  // The devices the engine offloads to; empty: the CPU does the work.
  std::vector<EngineDevice> devices;
};

// - A GPU listed and the preference automatic: "--n-gpu-layers" "auto", so
//   that llama.cpp fits as many layers as the free video memory holds (a
//   forced 99 fails a model larger than the card instead of splitting it).
// - No GPU listed: the usual "--n-gpu-layers" "99", which then means nothing.
// - CPU only, or a listing that failed (a driver that crashes while asked
//   would crash the engine too): "--device" "none", and the Vulkan loader
//   is shown no driver and no implicit layer, so no graphics driver code is
//   loaded into the engine at all.
DevicePlan planDevices(DevicePreference preference, const base::Result<std::vector<EngineDevice>>& listed);

// What the user reads as the inference device: the GPUs' names (joined by
// " + " when several share the work) with their memory, or "CPU".
struct DeviceSummary {
  std::string name;
  int64_t memoryMib = 0;
};
DeviceSummary summarizeDevices(const std::vector<EngineDevice>& devices);

}  // namespace velmo::engine
