/*
 * An exclusive flock is tied to one object that owns the descriptor and closes it on destruction.
 * The timed variant repeats the non-blocking attempt until it succeeds, fails with an error or
 * runs out of time.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace velmo::base {

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path element. O_CLOEXEC keeps an exec'd program
  // from inheriting the descriptor and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileError("打开", path, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FileLock>(FileLock(fd));
  // Saved first, because close may change errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::optional<FileLock>();
  return fileError("锁定", path, err);
}

Result<std::optional<FileLock>> FileLock::lockWithin(const std::string& path, std::chrono::milliseconds limit) {
  // Polled rather than a blocking flock: that could not give up after `limit`.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = tryLock(path);
    if (!taken || taken->has_value()) return taken;
    // Tested after the attempt, so a limit of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(kPoll);
  }
}

// The source is left with -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmo::base
