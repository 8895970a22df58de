// Child processes. spawnChild() is the one way this code base starts a
// program: fork and exec with only async-signal-safe calls in between, so the
// child can be tied to its parent before it runs a single instruction of its
// own (a parent-death signal, a process group of its own).
//
// A parent-death signal goes out when the *thread* that forked ends, not the
// process; spawnChild therefore forks on a thread of its own that lives as
// long as the process, so the signal means "this process ended".
//
// Process wraps a spawned child whose exit is watched by a thread of its own.
// That thread is the only one that waits for the child; it records the exit
// result exactly once, and everyone else reads it, with or without waiting.
// Signals are only sent while the child has not been reaped, so a recycled
// process id is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velmo::base {

struct SpawnPlan {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // "NAME=value" entries; nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  // {number in the child, descriptor of the caller}. Standard input, output
  // and error that are not named here stay the caller's; every other
  // descriptor is closed in the child.
  std::vector<std::pair<int, int>> fds;
  bool newProcessGroup = false;
  // Sent to the child when this process ends (also when it is killed); 0:
  // none. A child whose parent is already gone when it starts ends at once.
  int parentDeathSignal = 0;
};

// Starts the child with every signal at its default and none blocked.
// Returns its process id; the caller reaps it. A program that cannot be run
// fails here (ENOENT: kind NotFound), not with an exit status later.
Result<pid_t> spawnChild(const SpawnPlan& plan);

// The caller's environment less the variables `changes` ("NAME=value") set,
// then `changes`: what a child gets in place of, or beside, the caller's
// variables of those names.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// Both ends close on exec, so only the child given one (SpawnPlan::fds)
// keeps it.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

// Reaping a child that other threads may signal. The one thread that reaps
// it waits for its end without reaping it (waitUntilEnded), then takes the
// lock under which every signal to the child is sent, reaps it (reapChild)
// and notes there that it has, so that no signal reaches a recycled process
// id. Both go on when interrupted.
//
// 0 once the child has ended, or the errno of a failed wait.
int waitUntilEnded(pid_t pid);
// The child's status as waitpid gives it (0 when there is no such child).
int reapChild(pid_t pid);

class Process {
 public:
  // Starts `program` with `args` (not including argv[0], which is `program`).
  // Standard output and error go to `outputFd` when it is >= 0, else they are
  // the caller's. Standard input is /dev/null. The child inherits the
  // environment (`environment` holds "NAME=value" entries that it gets in
  // place of, or beside, the caller's variables of those names), working
  // directory and process group, and is killed (SIGKILL) when this process
  // ends, however it ends.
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
