#include "lib/app/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/system_errors.h"

namespace velmo::shell {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kLockFile[] = "velmo.lock";
constexpr char kSocketFile[] = "velmo.sock";
// A later start sends "activate", a space and its activation token (empty
// when it has none), and a line end; the first answers "ok".
constexpr std::string_view kActivate = "activate ";
constexpr std::string_view kDone = "ok\n";
constexpr size_t kTokenLimit = 512;

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error("路径过长：" + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool sameUser(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// Reads until `expected` arrived, the peer closed, or `deadline`.
bool receive(int fd, std::string_view expected, Clock::time_point deadline) {
  std::string got;
  while (got.size() < expected.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buffer[16];
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == expected;
}

// Reads one line of at most `limit` bytes (without its end) by `deadline`.
std::optional<std::string> receiveLine(int fd, size_t limit, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() == limit) return std::nullopt;
    line += c;
  }
}

// The window system's token for this start, which lets the first instance's
// window come to the front where focus-stealing prevention would only make it
// flash, and ends the launcher's busy cursor: Wayland's xdg-activation token
// or X11's startup notification ID. Printable ASCII only; empty without one.
bool isPrintableToken(std::string_view token) {
  return token.size() <= kTokenLimit && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string ownActivationToken() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value && isPrintableToken(value)) return value;
  }
  return "";
}

bool sendAll(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace

struct PrimaryInstance::Listener {
  int fd = -1;
  std::atomic<bool> closing{false};
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::optional<std::unique_ptr<PrimaryInstance>>> PrimaryInstance::claim(const std::string& dataDir) {
  auto lock = base::FileLock::tryLock(base::joinPath(dataDir, kLockFile));
  if (!lock) return lock.error();
  if (!lock->has_value()) return std::optional<std::unique_ptr<PrimaryInstance>>();
  return std::optional<std::unique_ptr<PrimaryInstance>>(
      std::unique_ptr<PrimaryInstance>(new PrimaryInstance(base::joinPath(dataDir, kSocketFile), std::move(**lock))));
}

PrimaryInstance::PrimaryInstance(std::string socketPath, base::FileLock lock)
    : socketPath_(std::move(socketPath)), lock_(std::move(lock)) {}

PrimaryInstance::~PrimaryInstance() { release(); }

Result<void> PrimaryInstance::serve(std::function<void(std::string activationToken)> onActivate) {
  auto address = socketAddress(socketPath_);
  if (!address) return address.error();
  auto listener = std::make_shared<Listener>();
  listener->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->fd < 0) return Error(base::systemErrorText(errno));
  // A socket file left by an instance that crashed: the lock says it is ours.
  ::unlink(socketPath_.c_str());
  if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener->fd, 8) != 0) {
    return base::fileError("监听", socketPath_, errno);
  }
  try {
    std::thread([listener, onActivate = std::move(onActivate)] {
      for (;;) {
        int connection = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (listener->closing) {
          if (connection >= 0) ::close(connection);
          return;
        }
        if (connection < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors: the pending connection stays queued; wait
          // for some to be freed rather than spin on accept.
          if (errno == EMFILE || errno == ENFILE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
          }
          return;
        }
        std::optional<std::string> request;
        if (sameUser(connection)) request = receiveLine(connection, kActivate.size() + kTokenLimit, Clock::now() + std::chrono::seconds(2));
        if (request && request->starts_with(kActivate)) {
          std::string token = request->substr(kActivate.size());
          if (!isPrintableToken(token)) token.clear();
          onActivate(std::move(token));
          (void)sendAll(connection, kDone);
        }
        ::close(connection);
      }
    }).detach();
  } catch (const std::system_error& failure) {
    return Error(failure.what());
  }
  listener_ = std::move(listener);
  return {};
}

void PrimaryInstance::release() {
  if (!lock_) return;
  // The socket file first: once the lock is free, the next instance makes
  // its own file, which must not be removed here.
  if (listener_) {
    listener_->closing = true;
    ::shutdown(listener_->fd, SHUT_RDWR);  // wakes the thread's accept
    ::unlink(socketPath_.c_str());
  }
  lock_.reset();
}

Result<void> activateRunningInstance(const std::string& dataDir, std::chrono::milliseconds limit) {
  auto address = socketAddress(base::joinPath(dataDir, kSocketFile));
  if (!address) return address.error();
  const auto deadline = Clock::now() + limit;
  int lastError = 0;
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(base::systemErrorText(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0) {
      std::string request = std::string(kActivate) + ownActivationToken() + "\n";
      bool activated = sendAll(fd, request) && receive(fd, kDone, deadline);
      ::close(fd);
      if (activated) return {};
      return Error("正在运行的 Velmo 没有回应");
    }
    lastError = errno;
    ::close(fd);
    // Not listening yet: the other instance is still starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("正在运行的 Velmo 没有回应：" + base::systemErrorText(lastError));
}

}  // namespace velmo::shell
