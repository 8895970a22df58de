// Starts a program for a black-box test and controls it: signals, waiting
// with a limit, and its standard output and error collected in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo::testing {

struct ExitResult {
  bool exited = false;  // true: `code` is the exit status; false: killed by `signal`
  int code = 0;
  int signal = 0;
};

class ChildProcess {
 public:
  // `env` entries replace or add to the test's own environment; a value of
  // std::nullopt removes the variable.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> env = {});
  ~ChildProcess();  // kills the process (group) if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits up to `limit`; nullopt when the process still runs.
  std::optional<ExitResult> wait(std::chrono::milliseconds limit);
  bool running();

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // Waits up to `limit` until standard error contains `text`.
  bool waitForErrorText(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  std::optional<ExitResult> result_;
  std::string outPath_;
  std::string errPath_;
};

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> childrenOf(pid_t parent);
// Neither ended nor a zombie: a killed process stays one until its parent
// (a new one, when the old ended) reaps it.
bool runningProcess(pid_t pid);

}  // namespace velmo::testing
