#include "documents/pdf_helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

#include "documents/pdf_protocol.h"

namespace velmo::documents {
namespace {

using Clock = std::chrono::steady_clock;

void setLimit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit limit {soft, hard};
  ::setrlimit(resource, &limit);
}

// Runs in the forked child: only async-signal-safe calls until execv.
[[noreturn]] void execHelper(const char* helper, int input, int output, int devNull,
                             const PdfLimits& limits) {
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(devNull, STDERR_FILENO);
  // SIGXCPU at the soft limit, SIGKILL a second later if it is caught.
  setLimit(RLIMIT_CPU, static_cast<rlim_t>(limits.cpuSeconds),
           static_cast<rlim_t>(limits.cpuSeconds + 1));
  if (limits.addressSpaceBytes > 0) {
    setLimit(RLIMIT_AS, limits.addressSpaceBytes, limits.addressSpaceBytes);
  }
  setLimit(RLIMIT_CORE, 0, 0);
  ::close_range(3, UINT_MAX, 0);
  // The runtime may block signals on its threads; the helper must still die
  // from SIGTERM sent to the process group and from SIGXCPU.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const argv[] = {const_cast<char*>(kPdfHelperName), nullptr};
  ::execv(helper, argv);
  ::_exit(127);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe whose reader may have died without raising SIGPIPE,
// which would end the whole runtime unless it happens to ignore the signal:
// the signal is blocked on this thread and a SIGPIPE this write caused is
// taken off the thread before the mask is restored.
bool writeWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipeOnly, previous, pending;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ::sigpending(&pending);
  bool alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE && !alreadyPending) {
        struct timespec now {0, 0};
        ::sigtimedwait(&pipeOnly, nullptr, &now);
      }
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// Reads until the child closes its output or the deadline passes; output
// beyond kPdfTextLimit is read and dropped.
bool readUntilClosed(int fd, std::string& output, Clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return true;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    size_t room = kPdfTextLimit - std::min(kPdfTextLimit, output.size());
    output.append(buffer, std::min(static_cast<size_t>(n), room));
  }
}

}  // namespace

base::Result<std::unique_ptr<HelperProcess>> HelperProcess::start(const std::string& helper,
                                                                  const PdfLimits& limits) {
  if (::access(helper.c_str(), X_OK) != 0) return base::Error("找不到 PDF 解析程序 " + helper);
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    closeFd(devNull);
    return base::Error("无法启动 PDF 解析程序");
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    closeFd(devNull), closeFd(in[0]), closeFd(in[1]);
    return base::Error("无法启动 PDF 解析程序");
  }
  pid_t pid = ::fork();
  if (pid == 0) execHelper(helper.c_str(), in[0], out[1], devNull, limits);
  closeFd(devNull), closeFd(in[0]), closeFd(out[1]);
  if (pid < 0) {
    closeFd(in[1]), closeFd(out[0]);
    return base::Error("无法启动 PDF 解析程序");
  }
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, in[1], out[0]));
}

HelperProcess::~HelperProcess() {
  closeFd(input_);
  closeFd(output_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool HelperProcess::waiting() {
  if (reaped_) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  reaped_ = true;
  return false;
}

base::Result<HelperRun> HelperProcess::run(const std::string& path,
                                           std::chrono::milliseconds wallClock) {
  Clock::time_point deadline = Clock::now() + wallClock;
  // A path fits in the pipe's buffer, so this never waits for the child; a
  // child that already died makes it fail, and its exit status tells why.
  (void)writeWithoutSigpipe(input_, path);
  closeFd(input_);

  HelperRun run;
  bool killed = !readUntilClosed(output_, run.output, deadline);
  closeFd(output_);
  if (killed) ::kill(pid_, SIGKILL);
  std::chrono::microseconds nap(50);  // the helper exits right after closing its output
  for (;;) {
    pid_t done = ::waitpid(pid_, &run.status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      reaped_ = true;  // someone else reaped it; nothing left to kill
      return base::Error("PDF 内容无效: 无法得知解析进程的结果");
    }
    if (!killed && Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(5000));
  }
  reaped_ = true;
  run.timedOut = killed;
  return run;
}

}  // namespace velmo::documents
