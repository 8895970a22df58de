#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/system_errors.h"

namespace velmo::base {

struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;                // guarded by mu
  std::optional<Result<void>> result;  // guarded by mu; set once, together with reaped
  std::thread watcher;
};

namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable(*entry);
    std::string_view name = variable.substr(0, variable.find('='));
    bool changed = std::any_of(changes.begin(), changes.end(), [name](const std::string& change) {
      return change.size() > name.size() && change.compare(0, name.size(), name) == 0 && change[name.size()] == '=';
    });
    if (!changed) envp.emplace_back(variable);
  }
  envp.insert(envp.end(), changes.begin(), changes.end());
  return envp;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("创建管道失败: " + systemErrorText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int waitUntilEnded(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits for the child to end without reaping it, then reaps it under the
// lock that signal() takes, so a signal never reaches a recycled pid.
void Process::watchExit(pid_t pid, const std::shared_ptr<State>& state) {
  int waitErr = waitUntilEnded(pid);
  std::lock_guard lock(state->mu);
  if (waitErr == 0) {
    int status = reapChild(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      state->result = Result<void>();
    } else {
      state->result = Result<void>(Error(exitStatusText(status)));
    }
  } else {
    state->result = Result<void>(Error("等待子进程失败: " + systemErrorText(waitErr)));
  }
  state->reaped = true;
  state->cv.notify_all();
}

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal: " + lowerFirst(name ? name : std::to_string(WTERMSIG(status)));
  }
  return "exit status unknown";
}

Result<std::unique_ptr<Process>> Process::spawn(const std::string& program,
                                                const std::vector<std::string>& args, int outputFd,
                                                const std::vector<std::string>& environment) {
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return Error("启动 " + program + " 失败: " + systemErrorText(errno));
  SpawnPlan plan;
  plan.program = program;
  plan.args = args;
  if (!environment.empty()) plan.env = environmentWith(environment);
  plan.fds = {{STDIN_FILENO, devNull}};
  if (outputFd >= 0) {
    plan.fds.emplace_back(STDOUT_FILENO, outputFd);
    plan.fds.emplace_back(STDERR_FILENO, outputFd);
  }
  // A child of a runtime that was killed would run on unseen, holding its
  // memory (a loaded model) and its port.
  plan.parentDeathSignal = SIGKILL;
  Result<pid_t> started = spawnChild(plan);
  ::close(devNull);
  if (!started) return Error("启动 " + program + " 失败: " + started.error().message(), started.error().kind());
  pid_t pid = *started;

  auto state = std::make_shared<State>();
  try {
    state->watcher = std::thread([pid, state] { watchExit(pid, state); });
  } catch (const std::system_error& e) {
    // Without a watcher nobody would reap the child: take it down at once.
    ::kill(pid, SIGKILL);
    (void)reapChild(pid);
    return Error("启动 " + program + " 失败: " + systemErrorText(e.code().value()));
  }
  return std::unique_ptr<Process>(new Process(pid, std::move(state)));
}

Process::Process(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

Process::~Process() {
  std::unique_lock lock(state_->mu);
  bool reaped = state_->reaped;
  lock.unlock();
  // A reaped child's watcher is finishing; one still waiting holds its own
  // reference to the state and ends when the child does.
  if (reaped) {
    state_->watcher.join();
  } else {
    state_->watcher.detach();
  }
}

std::optional<Result<void>> Process::exitResult() const {
  std::lock_guard lock(state_->mu);
  return state_->result;
}

std::optional<Result<void>> Process::waitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [&] { return state_->reaped; });
  return state_->result;
}

void Process::signal(int sig) const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(pid_, sig);
}

}  // namespace velmo::base
