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
#include <stop_token>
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
// `timeout` or before `stop` is requested (it is killed then), ends with an
// error or a signal (a graphics driver that crashes while it is asked), or
// prints no device list.
base::Result<std::vector<EngineDevice>> listEngineDevices(const std::string& bin,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop = {});

// The last listing, kept while the engine file stays the same (path, inode,
// size and modification time); replacing the engine, as an update does,
// lists again. A failed listing is kept too, so a driver that crashes is
// asked once; a listing cut short by `stop` is not. Safe for many threads:
// callers of devices() wait for a listing under way, known() never waits.
class DeviceCache {
 public:
  explicit DeviceCache(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  base::Result<std::vector<EngineDevice>> devices(const std::string& bin, std::stop_token stop = {});
  // The kept listing of this engine file, without listing; nullopt while
  // none is kept (not listed yet, under way, or the file changed).
  std::optional<base::Result<std::vector<EngineDevice>>> known(const std::string& bin);

 private:
  struct FileKey {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileKey&) const = default;
  };

  static std::optional<FileKey> keyOf(const std::string& bin);

  const std::chrono::milliseconds timeout_;
  std::mutex listingMu_;  // held for a whole listing, so one runs at a time
  std::mutex mu_;         // held briefly, never while listing
  std::optional<FileKey> key_;                               // guarded by mu_
  base::Result<std::vector<EngineDevice>> listed_ = std::vector<EngineDevice>{};  // guarded by mu_
};

}  // namespace velmo::engine
