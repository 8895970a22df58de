// One Velmo per data directory. The first instance holds "velmo.lock" in the
// data directory and listens on "velmo.sock" beside it; a later one (a double
// click, a login item) finds the lock taken, asks the first over that socket
// to bring its window to the front, and ends. It passes along the window
// system's activation token it was started with, so that the window may take
// the focus. The directory is 0700, and the first instance also checks that a
// caller runs as the same user.
//
// Threads: serve() starts one detached thread that takes the later
// instances' connections one at a time (waiting up to 2 s for each one's
// request) and runs onActivate there. release(), or the destructor, ends it:
// it marks the listener closing and shuts its socket down, which wakes the
// accept. The listener is shared with that thread, so it outlives the
// instance.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file_lock.h"

namespace velmo::shell {

class PrimaryInstance {
 public:
  // The lock when it was free; nullopt while another instance holds it.
  static base::Result<std::optional<std::unique_ptr<PrimaryInstance>>> claim(const std::string& dataDir);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Answers later instances from a thread of its own: `onActivate` runs
  // (on that thread) for each one that asks, with that start's activation
  // token (printable ASCII; empty when it had none).
  base::Result<void> serve(std::function<void(std::string activationToken)> onActivate);
  // Lets go of the lock, for an instance that starts the app anew
  // (a restart into an update) and must not find it taken.
  void release();

 private:
  PrimaryInstance(std::string socketPath, base::FileLock lock);
  struct Listener;

  std::string socketPath_;
  std::optional<base::FileLock> lock_;
  std::shared_ptr<Listener> listener_;
};

// Asks the instance that holds the lock to show its window, waiting up to
// `limit` for it to be listening (it may be starting) and for its answer.
base::Result<void> activateRunningInstance(const std::string& dataDir, std::chrono::milliseconds limit);

}  // namespace velmo::shell
