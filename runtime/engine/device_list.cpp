/*
 * Starts the engine with --list-devices, collects its output through a pipe until the end, the
 * deadline or a stop request, and parses the device lines. DeviceCache keeps the last outcome
 * under a key made from the engine file's metadata, so an unchanged file with a kept outcome
 * starts no process. Where both mutexes are needed, the listing one is taken first.
 */
#include "engine/device_list.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "base/log.h"
#include "base/process.h"
#include "base/system_errors.h"

namespace velmo::engine {

namespace {

// More than any listing; an engine that prints without end is cut off here.
constexpr size_t kMaxListingBytes = 256 * 1024;

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines inside count: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    result.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// Clamped at zero so that callers can test for zero; less than a millisecond also rounds down to
// it.
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// How often a listing looks at its stop token while the engine is silent.
constexpr std::chrono::milliseconds kStopCheck{100};

// Reads `fd` to its end (or a read error); false when `deadline` came first
// or `stop` was requested.
bool readUntilEnd(int fd, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
                  std::string& out) {
  char buffer[4096];
  // The size is checked before each read, so the output can pass the cap by less than one buffer.
  // Reaching it counts as an end, not a time-out.
  while (out.size() < kMaxListingBytes) {
    if (stop.stop_requested()) return false;
    auto left = timeLeft(deadline);
    if (left.count() == 0) return false;
    pollfd watched{fd, POLLIN, 0};
    // With 2500 ms left this waits 100 ms, with 40 ms left only 40.
    int ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (ready == 0) continue;
    // A failed poll() becomes -1, so its errno goes through the same EINTR check as that of
    // read().
    ssize_t got = ready > 0 ? ::read(fd, buffer, sizeof buffer) : -1;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    out.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

void logListing(const base::Result<std::vector<EngineDevice>>& listed) {
  if (!listed) {
    base::logf("[runtime] engine_devices %s", listed.error().message().c_str());
    return;
  }
  std::string names = listed->empty() ? "none" : "";
  for (const EngineDevice& device : *listed) {
    if (!names.empty()) names += ", ";
    names += device.name + " " + device.description + " " + std::to_string(device.memoryMib) + " MiB";
  }
  base::logf("[runtime] engine_devices %s", names.c_str());
}

}  // namespace

std::optional<std::vector<EngineDevice>> parseDeviceList(std::string_view output) {
  // llama-server prints "Available devices:", then one indented line per
  // device, "  Vulkan0: <description> (<total> MiB, <free> MiB free)", or
  // "  (none)". The engine's own log lines (stderr) may come between them.
  static const std::regex kDevice(R"(^  (\S+): (.*) \((\d{1,12}) MiB, (\d{1,12}) MiB free\)$)");
  std::vector<std::string_view> all = lines(output);
  size_t start = 0;
  while (start < all.size() && all[start] != "Available devices:") ++start;
  if (start == all.size()) return std::nullopt;

  std::vector<EngineDevice> devices;
  for (size_t i = start + 1; i < all.size(); ++i) {
    // `match` holds iterators into this string, so it must live until the fields are copied out.
    std::string line(all[i]);
    std::smatch match;
    if (line == "  (none)") break;
    if (!std::regex_match(line, match, kDevice)) continue;
    // In "  Vulkan0: Card (X) (8192 MiB, 7900 MiB free)" the description is "Card (X)", as only
    // the last parenthesis fits the sizes. At most 12 digits match, so stoll() cannot overflow.
    devices.push_back(EngineDevice{match[1].str(), match[2].str(), std::stoll(match[3].str()),
                                   std::stoll(match[4].str())});
  }
  return devices;
}

base::Result<std::vector<EngineDevice>> listEngineDevices(const std::string& bin,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error("列出推理设备失败: " + base::systemErrorText(errno));
  // The parent's write end is closed right after this; while it stayed open, read() would never
  // see the end of the pipe.
  auto child = base::Process::spawn(bin, {"--list-devices"}, fds[1]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return child.error();
  }
  std::string output;
  // One deadline covers reading and exit: if 4 of 5 seconds go on reading, 1 is left for the exit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = readUntilEnd(fds[0], deadline, stop, output);
  ::close(fds[0]);
  // Stays empty when reading was cut short, so that case and an exit that did not come in time
  // share the kill below.
  std::optional<base::Result<void>> exit;
  if (ended) exit = (*child)->waitFor(timeLeft(deadline));
  if (!exit) {
    (*child)->signal(SIGKILL);
    (void)(*child)->waitFor(std::chrono::seconds(1));
    if (stop.stop_requested()) return base::Error("列出推理设备已取消", base::ErrorKind::Canceled);
    return base::Error("列出推理设备超时");
  }
  if (!exit->ok()) return base::Error::wrap("列出推理设备失败", exit->error());
  std::optional<std::vector<EngineDevice>> devices = parseDeviceList(output);
  if (!devices) return base::Error("列出推理设备失败: 推理引擎没有给出设备列表");
  return *devices;
}

std::optional<DeviceCache::FileKey> DeviceCache::keyOf(const std::string& bin) {
  struct stat st {};
  if (::stat(bin.c_str(), &st) != 0) return std::nullopt;
  // A time of 12 s and 5 ns becomes 12000000005, so two writes within one second can still differ.
  return FileKey{bin, st.st_dev, st.st_ino, st.st_size,
                 int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

base::Result<std::vector<EngineDevice>> DeviceCache::devices(const std::string& bin, std::stop_token stop) {
  // Taken before the kept key is checked, so a caller that waited finds the finished listing
  // instead of starting another.
  std::lock_guard listing(listingMu_);
  // Taken before the listing: if the file is replaced meanwhile, the result is kept under the old
  // key and the next call lists again.
  std::optional<FileKey> key = keyOf(bin);
  if (!key) return base::fileError("读取", bin, errno);
  {
    std::lock_guard lock(mu_);
    if (key_ == key) return listed_;
  }
  base::Result<std::vector<EngineDevice>> listed = listEngineDevices(bin, timeout_, stop);
  // Returns before anything is stored, so the earlier entry stays.
  if (!listed && listed.error().canceled()) return listed;
  logListing(listed);
  std::lock_guard lock(mu_);
  // Key and result change under one lock, so known() cannot pair a new key with an old listing.
  key_ = key;
  listed_ = listed;
  return listed;
}

std::optional<base::Result<std::vector<EngineDevice>>> DeviceCache::known(const std::string& bin) {
  std::optional<FileKey> key = keyOf(bin);
  std::lock_guard lock(mu_);
  // Without the test of `key`, a missing file would equal the still empty key_ and the initial
  // empty list would pass for a real answer.
  if (!key || key_ != key) return std::nullopt;
  return listed_;
}

}  // namespace velmo::engine
