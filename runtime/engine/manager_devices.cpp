// The manager's device choice and its loading progress, apart from the
// process handling in manager.cpp.
#include <sys/stat.h>

#include "engine/manager.h"

namespace velmo::engine {

void Manager::setDevicePreference(DevicePreference preference) {
  devicePreference_.store(preference);
  listDevicesInBackground();
}

void Manager::listDevicesInBackground() {
  if (!available() || devicePreference_.load() == DevicePreference::CpuOnly) return;
  std::lock_guard lock(listingMu_);
  if (deviceListing_.joinable()) return;
  deviceListing_ = std::jthread([this](std::stop_token stop) { (void)devices_.devices(bin_, stop); });
}

EngineStatus Manager::deviceStatus() {
  EngineStatus status;
  if (!available()) return status;
  DevicePreference preference = devicePreference_.load();
  std::optional<base::Result<std::vector<EngineDevice>>> listed;
  if (preference == DevicePreference::CpuOnly) {
    listed.emplace(std::vector<EngineDevice>{});
  } else {
    listed = devices_.known(bin_);
  }
  // Still listing: the device is not known yet, and health does not wait.
  if (!listed) return status;
  DeviceSummary device = summarizeDevices(planDevices(preference, *listed).devices);
  status.device = device.name;
  status.deviceMemoryMib = device.memoryMib;
  return status;
}

DevicePlan Manager::devicePlan(DevicePreference preference) {
  // CPU only asks the engine nothing: listing would load the very driver
  // the user turned away from.
  if (preference == DevicePreference::CpuOnly) return planDevices(preference, std::vector<EngineDevice>{});
  return planDevices(preference, devices_.devices(bin_));
}

int64_t Manager::logSizeLocked() const {
  struct stat st {};
  if (logFd_ < 0 || ::fstat(logFd_, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace velmo::engine
