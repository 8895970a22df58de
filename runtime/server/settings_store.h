// The runtime's settings and their file settings.json: one value, the
// context size the engine is started with and conversations are trimmed to.
// Shared by all handlers; mu_ lets any number of get() calls run together,
// while set() holds it exclusively across the whole file write.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"

namespace velmo::server {

inline constexpr std::array<int, 4> kAllowedContextLengths = {8192, 16384, 32768, 65536};
inline constexpr int kDefaultContextLength = 32768;

bool isAllowedContextLength(int64_t value);

class SettingsStore {
 public:
  int get() const;
  // Refuses sizes outside the allowed set (kind InvalidArgument) without
  // touching anything. Writes the file atomically; the value in memory
  // changes only when the write succeeded.
  base::Result<void> set(int contextLength);

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<SettingsStore>> newSettingsStore(std::string path);
  explicit SettingsStore(std::string path) : path_(std::move(path)) {}

  mutable std::shared_mutex mu_;
  const std::string path_;
  int contextLength_ = kDefaultContextLength;  // guarded by mu_
};

// Loads `path`. A missing file, broken JSON or a size outside the allowed set
// leave the default and the file untouched; any other read error is returned.
base::Result<std::unique_ptr<SettingsStore>> newSettingsStore(std::string path);

// The file's content for `contextLength`: {"context_length":N}.
std::string encodeSettings(int contextLength);

}  // namespace velmo::server
