/*
 * Loads the settings file once into memory, serves readers from there and writes the file again on
 * each change. Loading runs before the store is handed out and so takes no lock; afterwards the
 * values are touched only under mu_.
 */
#include "settings/settings_store.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace velmo::settings {

bool isAllowedContextLength(int64_t value) {
  // The elements are compared with the 64-bit value as it is, so callers can check a number before
  // narrowing it.
  return std::find(kAllowedContextLengths.begin(), kAllowedContextLengths.end(), value) !=
         kAllowedContextLengths.end();
}

std::string encodeSettings(int contextLength, engine::DevicePreference device) {
  base::OrderedJson value;
  value["context_length"] = contextLength;
  if (device != engine::DevicePreference::Automatic) value["device"] = engine::devicePreferenceName(device);
  return base::encodeJson(value);
}

base::Result<std::unique_ptr<SettingsStore>> newSettingsStore(std::string path) {
  // The constructor is private and make_unique could not reach it; this function is a friend.
  std::unique_ptr<SettingsStore> store(new SettingsStore(path));
  base::Result<std::string> content = base::readFile(path);
  if (!content) {
    if (content.error().is(base::ErrorKind::NotFound)) return store;
    return content.error();
  }
  // A file that does not hold a usable size is left as it is: the default
  // applies until the user picks a size, and that save replaces the file.
  base::Result<base::Json> parsed = base::decodeJsonObject(*content);
  if (!parsed) return store;
  int64_t contextLength = 0;
  // The two keys are loaded independently: {"context_length":9000,"device":"cpu"} gives the
  // default 32768 together with CPU only.
  if (base::readIntField(*parsed, "context_length", contextLength) && isAllowedContextLength(contextLength)) {
    store->contextLength_ = static_cast<int>(contextLength);
  }
  std::string device;
  if (base::readStringField(*parsed, "device", device)) {
    store->device_ = engine::parseDevicePreference(device).value_or(engine::DevicePreference::Automatic);
  }
  return store;
}

int SettingsStore::get() const {
  std::shared_lock lock(mu_);
  return contextLength_;
}

engine::DevicePreference SettingsStore::devicePreference() const {
  std::shared_lock lock(mu_);
  return device_;
}

base::Result<void> SettingsStore::set(int contextLength, std::optional<engine::DevicePreference> device) {
  if (!isAllowedContextLength(contextLength)) {
    return base::Error("invalid argument", base::ErrorKind::InvalidArgument);
  }
  // Taken before device_ is read and held until both values are set. Otherwise a change without a
  // device could write back a preference that another change had just replaced.
  std::unique_lock lock(mu_);
  engine::DevicePreference newDevice = device.value_or(device_);
  // On a failed write the function returns before the assignments, so readers keep seeing the old
  // values.
  if (base::Result<void> written = base::writeFileAtomic(path_, encodeSettings(contextLength, newDevice)); !written) {
    return written;
  }
  contextLength_ = contextLength;
  device_ = newDevice;
  return {};
}

}  // namespace velmo::settings
