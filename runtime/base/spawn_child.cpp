// spawnChild (base/process.h): fork and exec on the spawning thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "base/system_errors.h"

extern char** environ;

namespace velmo::base {

namespace {

// The thread every fork happens on. It is never joined or destroyed: it must
// outlive every child that carries a parent-death signal.
class SpawnThread {
 public:
  static SpawnThread* instance() {
    static SpawnThread* thread = start();
    return thread;
  }

  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard finished(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

 private:
  static SpawnThread* start() {
    auto* spawner = new SpawnThread;
    try {
      std::thread([spawner] { spawner->loop(); }).detach();
    } catch (const std::system_error&) {
      delete spawner;
      return nullptr;
    }
    return spawner;
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
};

constexpr size_t kMaxChildFds = 16;

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls are allowed.
struct Prepared {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::pair<int, int>> fds;
  int firstFree = 3;  // the lowest number above every descriptor the child gets
  int openMax = 1024;  // the highest descriptor number to close without close_range
  bool newProcessGroup = false;
  int parentDeathSignal = 0;
  pid_t parent = 0;
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void reportAndExit(int errorPipe, int err) {
  (void)!::write(errorPipe, &err, sizeof err);
  ::_exit(127);
}

// close_range, or a loop up to `limit` on kernels before 5.9.
void closeFrom(int first, int last, int limit) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0 || errno != ENOSYS) return;
  for (int fd = first; fd <= std::min(last, limit); ++fd) (void)::close(fd);
}

// The child's side, between fork and exec.
[[noreturn]] void becomeChild(const Prepared& plan, int errorPipe) {
  // Above every descriptor the child gets, so that placing them never
  // overwrites it.
  int report = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, plan.firstFree);
  if (report < 0) ::_exit(127);
  if (plan.newProcessGroup) (void)::setpgid(0, 0);
  if (plan.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0) reportAndExit(report, errno);
    // The parent may have ended before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Move every source out of the way first, so that placing one never
  // overwrites another that is still to be placed.
  int moved[kMaxChildFds];
  for (size_t i = 0; i < plan.fds.size(); ++i) {
    moved[i] = ::fcntl(plan.fds[i].second, F_DUPFD_CLOEXEC, report + 1);
    if (moved[i] < 0) reportAndExit(report, errno);
  }
  for (size_t i = 0; i < plan.fds.size(); ++i) {
    if (::dup2(moved[i], plan.fds[i].first) < 0) reportAndExit(report, errno);
  }
  // Everything above the given descriptors goes, except the error pipe,
  // which closes itself on exec.
  closeFrom(plan.firstFree, report - 1, plan.openMax);
  closeFrom(report + 1, INT_MAX, plan.openMax);

  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  reportAndExit(report, errno);
}

Result<pid_t> forkAndExec(const Prepared& plan) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Error(systemErrorText(errno));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errorPipe[0]);
    becomeChild(plan, errorPipe[1]);
  }
  int forkErr = errno;
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    return Error(systemErrorText(forkErr));
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n <= 0) return pid;  // exec closed the pipe: the program runs
  (void)reapChild(pid);
  return Error(systemErrorText(childErr), childErr == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace

Result<pid_t> spawnChild(const SpawnPlan& plan) {
  std::vector<std::string> args{plan.program};
  args.insert(args.end(), plan.args.begin(), plan.args.end());
  Prepared prepared;
  prepared.argv = pointers(args);
  if (plan.env) {
    prepared.envp = pointers(*plan.env);
  } else {
    for (char** entry = environ; entry && *entry; ++entry) prepared.envp.push_back(*entry);
    prepared.envp.push_back(nullptr);
  }
  if (plan.fds.size() > kMaxChildFds) return Error("子进程的描述符过多", ErrorKind::InvalidArgument);
  prepared.fds = plan.fds;
  for (const auto& [target, source] : plan.fds) prepared.firstFree = std::max(prepared.firstFree, target + 1);
  prepared.newProcessGroup = plan.newProcessGroup;
  prepared.parentDeathSignal = plan.parentDeathSignal;
  prepared.parent = ::getpid();
  long openMax = ::sysconf(_SC_OPEN_MAX);
  prepared.openMax = static_cast<int>(std::clamp<long>(openMax, 1024, 1 << 20));

  SpawnThread* thread = SpawnThread::instance();
  if (!thread) return Error("无法创建启动子进程的线程");
  Result<pid_t> result = Error("");
  thread->run([&] { result = forkAndExec(prepared); });
  return result;
}

}  // namespace velmo::base
