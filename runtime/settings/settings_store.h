// The runtime's settings and their file settings.json: the context size the
// engine is started with and conversations are trimmed to, and the device
// preference (automatic, or CPU only for a graphics driver that misbehaves).
// Shared by all handlers; mu_ lets any number of readers run together, while
// a change holds it exclusively across the whole file write.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "engine/device_plan.h"

namespace velmo::settings {

inline constexpr std::array<int, 4> kAllowedContextLengths = {8192, 16384, 32768, 65536};
inline constexpr int kDefaultContextLength = 32768;

bool isAllowedContextLength(int64_t value);

class SettingsStore {
 public:
  // The context size.
  int get() const;
  engine::DevicePreference devicePreference() const;
  // Refuses sizes outside the allowed set (kind InvalidArgument) without
  // touching anything. Writes the file atomically; the values in memory
  // change only when the write succeeded. No `device` keeps the preference.
  base::Result<void> set(int contextLength, std::optional<engine::DevicePreference> device = std::nullopt);

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<SettingsStore>> newSettingsStore(std::string path);
  explicit SettingsStore(std::string path) : path_(std::move(path)) {}

  mutable std::shared_mutex mu_;
  const std::string path_;
  int contextLength_ = kDefaultContextLength;  // guarded by mu_
  engine::DevicePreference device_ = engine::DevicePreference::Automatic;  // guarded by mu_
};

// Loads `path`. A missing file, broken JSON, a size outside the allowed set
// or an unknown device preference leave the defaults and the file untouched;
// any other read error is returned.
base::Result<std::unique_ptr<SettingsStore>> newSettingsStore(std::string path);

// The file's content: {"context_length":N}, with ,"device":"cpu" added for
// CPU only (the automatic default is left out, so that files stay as they
// were for everyone who never changes it).
std::string encodeSettings(int contextLength,
                           engine::DevicePreference device = engine::DevicePreference::Automatic);

}  // namespace velmo::settings
