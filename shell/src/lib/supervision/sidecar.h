// A helper program started with all three standard streams on pipes, as the
// leader of a new process group, so that one signal to the group also reaches
// every process it starts. It gets SIGTERM when the shell ends, however the
// shell ends. A relay thread reads its output line by line and reports
// lines, pipe errors and the termination, in that order, to the given
// events; that thread alone reaps the child.
//
// Threads: spawn() starts the relay, one detached thread per child; the
// events run on it, and it ends once it has reported the termination. The
// State's mutex (shared with the relay) guards `reaped`, under which every
// signal is sent, so that none reaches a recycled process id, and `ended`,
// which waitEnded() waits for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmo::shell {

struct SidecarCommand {
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Descriptors the child gets as 3, 4, ... (a listening socket).
  std::vector<int> passFds;
};

// A line longer than this reaches onLine in pieces of this length, so that
// output without line ends never piles up in the shell.
inline constexpr size_t kSidecarLineLimit = 64 * 1024;

enum class OutputStream { Stdout, Stderr };

struct SidecarExit {
  std::optional<int> code;
  std::optional<int> signal;
};

struct SidecarEvents {
  // Without the line end ("\n", or "\r\n").
  std::function<void(OutputStream, std::string_view line)> onLine;
  std::function<void(const std::string& error)> onError;
  std::function<void(const SidecarExit&)> onTerminated;
};

class Sidecar {
 public:
  static base::Result<std::unique_ptr<Sidecar>> spawn(const SidecarCommand& command, SidecarEvents events);
  // Closes the write end of the child's standard input; the child keeps
  // running and the relay goes on until it ends.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child's process group; false when that failed (the
  // group is gone, or the child no longer leads it).
  bool signalGroup(int sig) const;
  // SIGKILL to the child alone, unless it has already been reaped.
  void kill() const;
  // True once the child has ended and its end was reported, waiting up to
  // `limit` for that.
  bool waitEnded(std::chrono::milliseconds limit) const;

  struct State;  // shared with the relay thread

 private:
  Sidecar(pid_t pid, int stdinFd, std::shared_ptr<State> state);
  pid_t pid_;
  int stdinFd_;
  std::shared_ptr<State> state_;
};

}  // namespace velmo::shell
