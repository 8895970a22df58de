#include "lib/app/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kDone = "ok\n";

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

Result<void> PrimaryInstance::serve(std::function<void()> onActivate) {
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
        if (sameUser(connection) && receive(connection, kActivate, Clock::now() + std::chrono::seconds(2))) {
          onActivate();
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
      bool activated = sendAll(fd, kActivate) && receive(fd, kDone, deadline);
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
