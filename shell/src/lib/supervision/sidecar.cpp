#include "lib/supervision/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/system_errors.h"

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

// Splits one stream's bytes into lines; the rest waits for its line end. A
// line longer than kSidecarLineLimit goes out in pieces, and the search for
// the next line end resumes where the last one stopped, so any amount of
// output costs time in proportion to its size.
class LineSplitter {
 public:
  LineSplitter(OutputStream stream, const SidecarEvents& events) : stream_(stream), events_(events) {}

  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', scanned_)) != std::string::npos; scanned_ = start) {
      emitLine(start, end);
      start = end + 1;
    }
    // No line end in what is left: whole pieces of it need not wait. One byte
    // more stays back, since a "\r" right after a piece belongs to the line
    // end still to come, not to a line of its own.
    while (pending_.size() - start > kSidecarLineLimit + 1) {
      emit(std::string_view(pending_).substr(start, kSidecarLineLimit));
      start += kSidecarLineLimit;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
  }

  void finish() {
    if (!pending_.empty()) emitLine(0, pending_.size());
    pending_.clear();
    scanned_ = 0;
  }

 private:
  void emitLine(size_t start, size_t end) {
    std::string_view line = std::string_view(pending_).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.size() > kSidecarLineLimit) {
      emit(line.substr(0, kSidecarLineLimit));
      line.remove_prefix(kSidecarLineLimit);
    }
    emit(line);
  }

  void emit(std::string_view line) {
    if (events_.onLine) events_.onLine(stream_, line);
  }

  OutputStream stream_;
  const SidecarEvents& events_;
  std::string pending_;
  size_t scanned_ = 0;  // pending_ up to here holds no line end
};

enum class Read { Data, Nothing, End };

// Reads one pipe once; End at its end or on an error (reported).
Read readSome(int fd, LineSplitter& splitter, const SidecarEvents& events) {
  char buffer[65536];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return Read::Nothing;
  if (n < 0 && events.onError) events.onError("读取输出失败: " + base::systemErrorText(errno));
  if (n <= 0) return Read::End;
  splitter.feed(std::string_view(buffer, static_cast<size_t>(n)));
  return Read::Data;
}

// Reads both pipes until each reaches its end, or until the child has ended
// (`exitFd`, a pidfd, turns readable; -1 when the system has none): a
// process the child started may hold the pipes open long after. What the
// child wrote before it ended is still read. Then reaps the child.
void relay(pid_t pid, int outFd, int errFd, int exitFd, SidecarEvents events,
           std::shared_ptr<Sidecar::State> state) {
  LineSplitter out(OutputStream::Stdout, events), err(OutputStream::Stderr, events);
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {exitFd, POLLIN, 0}};
  LineSplitter* splitters[2] = {&out, &err};
  bool exited = false;
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !exited) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      if (events.onError) events.onError("读取输出失败: " + base::systemErrorText(errno));
      break;
    }
    exited = fds[2].fd >= 0 && fds[2].revents != 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0) continue;
      if (exited) {
        // What the child wrote before it ended is in the pipe (at most its
        // capacity); what a process it started writes later is not awaited.
        (void)::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
        for (int reads = 0; reads < 16 && readSome(fds[i].fd, *splitters[i], events) == Read::Data; ++reads) {
        }
      } else if (fds[i].revents == 0 || readSome(fds[i].fd, *splitters[i], events) != Read::End) {
        continue;
      }
      splitters[i]->finish();
      ::close(std::exchange(fds[i].fd, -1));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  // Reaped under the lock that guards signals (base/process.h).
  (void)base::waitUntilEnded(pid);
  int status = 0;
  {
    std::lock_guard lock(state->mu);
    status = base::reapChild(pid);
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
  base::Pipe in, out, err;
  for (base::Pipe* pipe : {&in, &out, &err}) {
    auto made = base::makePipe();
    if (!made) return made.error();
    *pipe = std::move(*made);
  }

  std::vector<std::string> changes;
  for (const auto& [name, value] : command.env) changes.push_back(name + "=" + value);
  base::SpawnPlan plan;
  plan.program = command.program;
  plan.args = command.args;
  plan.env = base::environmentWith(changes);
  plan.fds = {{STDIN_FILENO, in.read.get()}, {STDOUT_FILENO, out.write.get()}, {STDERR_FILENO, err.write.get()}};
  for (int fd : command.passFds) plan.fds.emplace_back(static_cast<int>(plan.fds.size()), fd);
  // Leading its own group from the first instruction on: a stop signal sent
  // to the group works even before the child has set itself up.
  plan.newProcessGroup = true;
  // A shell that is killed cannot stop the runtime; the kernel does.
  plan.parentDeathSignal = SIGTERM;
  Result<pid_t> started = base::spawnChild(plan);
  // The child's ends: it has its own copies.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!started) return started.error();

  // Taken before anyone could reap the child, so it names this child.
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, *started, 0));
  auto state = std::make_shared<State>();
  try {
    std::thread(relay, *started, out.read.get(), err.read.get(), exitFd, std::move(events), state).detach();
  } catch (const std::system_error& failure) {
    // Nobody would read its output or reap it.
    ::kill(-*started, SIGKILL);
    ::kill(*started, SIGKILL);
    (void)base::reapChild(*started);
    if (exitFd >= 0) ::close(exitFd);
    return Error(std::string("无法启动输出转发线程：") + failure.what());
  }
  // The relay closes the read ends.
  (void)out.read.release();
  (void)err.read.release();
  return std::unique_ptr<Sidecar>(new Sidecar(*started, in.write.release(), state));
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
