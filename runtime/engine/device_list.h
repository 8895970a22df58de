// The devices llama-server can offload to, as it lists them itself
// (`llama-server --list-devices`). The engine decides which devices it uses:
// ggml's Vulkan backend, for one, offers only discrete GPUs when there are
// any and skips CPU-type devices such as Mesa's software driver unless
// GGML_VK_VISIBLE_DEVICES names them. Asking the engine is the only way to
// know what it will do, and it costs a process start, so the answer is kept
// per engine file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace velmo::engine {

struct EngineDevice {
  std::string name;         // the engine's own name, "Vulkan0"
  std::string description;  // the device's name, "AMD Radeon RX 7600 (RADV NAVI33)"
  int64_t memoryMib = 0;
  int64_t freeMib = 0;
};

// The devices in the output of `llama-server --list-devices` (its standard
// output and error mixed). An empty list when it says "(none)"; nullopt when
// the output holds no device list at all.
std::optional<std::vector<EngineDevice>> parseDeviceList(std::string_view output);

// Runs `bin --list-devices` in the runtime's environment and parses what it
// prints. Fails when the program cannot start, does not end within
// `timeout` (it is killed), ends with an error or a signal (a graphics
// driver that crashes while it is asked), or prints no device list.
base::Result<std::vector<EngineDevice>> listEngineDevices(const std::string& bin,
                                                          std::chrono::milliseconds timeout);

// The last listing, kept while the engine file stays the same (path, inode,
// size and modification time); replacing the engine, as an update does,
// lists again. A failed listing is kept too, so a driver that crashes is
// asked once. Safe for many threads: callers wait for a listing under way.
class DeviceCache {
 public:
  explicit DeviceCache(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  base::Result<std::vector<EngineDevice>> devices(const std::string& bin);

 private:
  struct FileKey {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileKey&) const = default;
  };

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::optional<FileKey> key_;                               // guarded by mu_
  base::Result<std::vector<EngineDevice>> listed_ = std::vector<EngineDevice>{};  // guarded by mu_
};

}  // namespace velmo::engine
