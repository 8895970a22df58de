// The manager's device choice and its loading progress, apart from the
// process handling in manager.cpp.
#include <sys/stat.h>

#include "engine/manager.h"

namespace velmo::engine {

void Manager::setDevicePreference(DevicePreference preference) { devicePreference_.store(preference); }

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
