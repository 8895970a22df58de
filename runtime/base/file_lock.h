// An exclusive lock on a file (flock), held while the FileLock lives. The
// kernel releases it when the last descriptor of the open file closes, so a
// process that crashes or is killed never leaves it held.
//
// The runtime holds one on kRuntimeLockFile in its data directory for its
// whole life: only one runtime may keep a data directory's chats, or two
// would each save over the other's copy. The shell waits on the same file
// before it starts a runtime after another one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmo::base {

inline constexpr char kRuntimeLockFile[] = "velmo-runtime.lock";

class FileLock {
 public:
  // Takes the lock on `path` (created 0600 when missing) if it is free;
  // nullopt while another open file holds it.
  static Result<std::optional<FileLock>> tryLock(const std::string& path);
  // Waits up to `limit` for the lock; nullopt when it was held all along.
  static Result<std::optional<FileLock>> lockWithin(const std::string& path, std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmo::base
