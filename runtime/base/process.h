// A child process started with posix_spawn, whose exit is watched by a thread
// of its own. That thread is the only one that waits for the child; it
// records the exit result exactly once, and everyone else reads it, with or
// without waiting. Signals are only sent while the child has not been reaped,
// so a recycled process id is never hit.
//
// The child inherits the caller's environment (with the given changes),
// working directory and process group; file descriptors other than standard input, output and error are
// closed in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::base {

class Process {
 public:
  // Starts `program` with `args` (not including argv[0], which is `program`).
  // Standard output and error go to `outputFd` when it is >= 0, else they are
  // the caller's. Standard input is /dev/null. `environment` holds
  // "NAME=value" entries that the child gets in place of (or beside) the
  // caller's variables of those names.
  static Result<std::unique_ptr<Process>> spawn(const std::string& program,
                                                const std::vector<std::string>& args, int outputFd = -1,
                                                const std::vector<std::string>& environment = {});
  // Forgetting a process that still runs leaves its watcher to reap it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The exit result once the child has ended: success for status 0, else an
  // error "exit status N" or "signal: <name>". nullopt while it runs.
  std::optional<Result<void>> exitResult() const;
  // Waits up to `limit` for the exit result.
  std::optional<Result<void>> waitFor(std::chrono::milliseconds limit) const;

  // Sends `sig` unless the child has already been reaped.
  void signal(int sig) const;

 private:
  struct State;
  Process(pid_t pid, std::shared_ptr<State> state);
  static void watchExit(pid_t pid, const std::shared_ptr<State>& state);
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// The text of an exit status from waitpid: "exit status 3", "signal: killed".
std::string exitStatusText(int status);

}  // namespace velmo::base
