#include "lib/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/system_errors.h"

extern char** environ;

namespace velmo::shell {

using base::Error;
using base::Result;

struct Sidecar::State {
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;  // guarded by mu; signals go out only while false
  bool ended = false;   // guarded by mu; set once the termination is reported
};

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("创建管道失败: " + base::systemErrorText(errno));
  return Pipe{fds[0], fds[1]};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : added) {
      if (text.starts_with(name + "=")) replaced = true;
    }
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Splits one stream's bytes into lines; the rest waits for its line end.
class LineSplitter {
 public:
  LineSplitter(OutputStream stream, const SidecarEvents& events) : stream_(stream), events_(events) {}

  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      emit(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
  }

  void finish() {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (events_.onLine) events_.onLine(stream_, line);
  }

  OutputStream stream_;
  const SidecarEvents& events_;
  std::string pending_;
};

// Reads both pipes until each reaches its end, then reaps the child. The
// pipes close when the child and everything that inherited them have ended.
void relay(pid_t pid, int outFd, int errFd, SidecarEvents events, std::shared_ptr<Sidecar::State> state) {
  LineSplitter out(OutputStream::Stdout, events), err(OutputStream::Stderr, events);
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  LineSplitter* splitters[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (events.onError) events.onError("读取输出失败: " + base::systemErrorText(errno));
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && events.onError) events.onError("读取输出失败: " + base::systemErrorText(errno));
      if (n <= 0) {
        splitters[i]->finish();
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      splitters[i]->feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  // Wait without reaping, then reap under the lock that guards signals, so a
  // signal never reaches a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(state->mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
  }
  SidecarExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  if (events.onTerminated) events.onTerminated(exit);
  // Waiters learn of the end only after it was reported, so whoever waits
  // for it (a restart) never cuts the report off.
  {
    std::lock_guard lock(state->mu);
    state->ended = true;
  }
  state->cv.notify_all();
}

}  // namespace

Sidecar::Sidecar(pid_t pid, int stdinFd, std::shared_ptr<State> state)
    : pid_(pid), stdinFd_(stdinFd), state_(std::move(state)) {}

Sidecar::~Sidecar() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

Result<std::unique_ptr<Sidecar>> Sidecar::spawn(const SidecarCommand& command, SidecarEvents events) {
  Pipe in, out, err;
  for (Pipe* pipe : {&in, &out, &err}) {
    auto made = makePipe();
    if (!made) {
      for (Pipe* opened : {&in, &out, &err}) {
        closeFd(opened->read);
        closeFd(opened->write);
      }
      return made.error();
    }
    *pipe = *made;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Leading its own group from the first instruction on: a stop signal sent
  // to the group works even before the child has set itself up. Signals the
  // shell ignores or blocks are not passed on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argTexts{command.program};
  argTexts.insert(argTexts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envTexts = environmentWith(command.env);
  std::vector<char*> argv = pointers(argTexts), envp = pointers(envTexts);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (rc != 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    return Error(base::systemErrorText(rc));
  }

  auto state = std::make_shared<State>();
  std::thread(relay, pid, out.read, err.read, std::move(events), state).detach();
  return std::unique_ptr<Sidecar>(new Sidecar(pid, in.write, state));
}

bool Sidecar::signalGroup(int sig) const { return ::kill(-pid_, sig) == 0; }

void Sidecar::kill() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(pid_, SIGKILL);
}

bool Sidecar::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace velmo::shell
