/*
 * Gets the text of a PDF by running a helper program in a child process and reading its output
 * through a pipe. runHelper opens the file, forks, collects the output until the pipe closes or
 * the deadline passes, and reaps the child. One deadline covers both the reading and the reaping.
 * extractPDF then uses the exit status to decide whether the output is the text, a finished error
 * message or the reason inside a crash message.
 */
#include "server/documents/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/utf8.h"
#include "server/documents/pdf_protocol.h"

namespace velmo::server {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// More than this is never read from the helper, whatever it writes.
constexpr size_t kOutputLimit = kPdfTextLimit;

// Owns one descriptor and closes it on every return path; a negative value means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps the destructor from closing it again, when it may already belong
    // to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

struct HelperRun {
  std::string output;
  // The raw waitpid status, to be read with the WIF macros; it is not an exit code.
  int status = 0;
  bool timedOut = false;
};

void setLimit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit limit {soft, hard};
  ::setrlimit(resource, &limit);
}

// Runs in the forked child: only async-signal-safe calls until execv.
[[noreturn]] void execHelper(const std::string& helper, int input, int output, int devNull,
                             const PdfLimits& limits) {
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(devNull, STDERR_FILENO);
  // SIGXCPU at the soft limit, SIGKILL a second later if it is caught.
  setLimit(RLIMIT_CPU, static_cast<rlim_t>(limits.cpuSeconds),
           static_cast<rlim_t>(limits.cpuSeconds + 1));
  // Zero means that no address space limit is set.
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
  // The helper gets no path as an argument; the PDF reaches it as standard input.
  char* const argv[] = {const_cast<char*>(kPdfHelperName), nullptr};
  ::execv(helper.c_str(), argv);
  ::_exit(127);
}

// Reads the helper's answer until it closes its output or the deadline
// passes; output beyond kOutputLimit is read and dropped.
bool readUntilClosed(int fd, std::string& output, std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    // The time left is worked out anew in each round, so interrupted calls and slow output cannot
    // extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // A poll error counts as closed, which leaves the child to reap and its deadline.
    if (ready <= 0) return ready == 0 ? false : true;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    // With 100 bytes of room and 4096 read, 100 are kept, and later reads keep 0. Reading on lets
    // the helper finish instead of blocking on a full pipe.
    size_t keep = std::min(static_cast<size_t>(n), kOutputLimit - std::min(kOutputLimit, output.size()));
    output.append(buffer, keep);
  }
}

// Reaps the child, killing it once the deadline has passed.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& killed) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    // A child can close its output and keep running, so the deadline is checked here as well. If
    // the caller has already sent the signal, killed is true and no second one follows.
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 5));
  }
}

base::Result<HelperRun> runHelper(const std::string& path, const std::string& helper,
                                  const PdfLimits& limits) {
  Fd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return base::fileError("open", path, errno);
  // Checked before the fork, because a failed execv in the child would show only as exit status
  // 127.
  if (::access(helper.c_str(), X_OK) != 0) {
    return base::Error("找不到 PDF 解析程序 " + helper);
  }
  Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int pipeFds[2];
  // Close-on-exec keeps a program started by another thread from inheriting the write end and
  // holding the pipe open. The copies dup2 makes in the child do not carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Error("无法启动 PDF 解析程序");
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  auto deadline = std::chrono::steady_clock::now() + limits.wallClock;
  pid_t pid = ::fork();
  if (pid < 0) return base::Error("无法启动 PDF 解析程序");
  if (pid == 0) execHelper(helper, input.get(), writeEnd.get(), devNull.get(), limits);
  // The parent must drop its own write end, or the pipe would never report its end and each run
  // would last until the deadline.
  writeEnd.reset();
  input.reset();

  HelperRun run;
  bool closed = readUntilClosed(readEnd.get(), run.output, deadline);
  bool killed = false;
  if (!closed) {
    ::kill(pid, SIGKILL);
    killed = true;
  }
  run.status = reap(pid, deadline, killed);
  run.timedOut = killed;
  if (run.status == -1) return base::Error("PDF 内容无效: 无法得知解析进程的结果");
  return run;
}

base::Error crashError(const HelperRun& run, const PdfLimits& limits) {
  std::string reason;
  if (run.timedOut) {
    // Rounds up to whole seconds: a count of 1500 is shown as 2, and 20000 as 20.
    reason = "解析超时（超过 " + std::to_string((limits.wallClock.count() + 999) / 1000) + " 秒）";
  } else if (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGXCPU) {
    reason = "超出 CPU 时间限制";
  } else if (WIFSIGNALED(run.status)) {
    reason = "解析进程崩溃（信号 " + std::to_string(WTERMSIG(run.status)) + "）";
  } else if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kPdfReaderAborted) {
    // The cut at 512 bytes can split a character, so the UTF-8 repair comes after it.
    reason = base::toValidUtf8(run.output.substr(0, 512));
  } else {
    // Status 127 lands here when the child could not execute the helper.
    reason = "解析进程异常退出（状态 " + std::to_string(WEXITSTATUS(run.status)) + "）";
  }
  return base::Error("PDF 内容无效: " + reason);
}

}  // namespace

PdfLimits defaultPdfLimits() {
  PdfLimits limits;
  // Sanitizers reserve huge ranges of address space for their own use, so the 2 GiB cap is set
  // only in builds without them.
  if (!kSanitized) limits.addressSpaceBytes = uint64_t{2} << 30;
  return limits;
}

std::string pdfHelperPath() {
  // A variable that is set but empty counts as not set.
  if (const char* configured = std::getenv("VELMO_PDF_HELPER"); configured && *configured) {
    return configured;
  }
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kPdfHelperName;
  // readlink adds no terminating zero, so the view takes its length from n. The helper is expected
  // in the directory of the running program.
  return base::joinPath(base::dirName(std::string_view(self, static_cast<size_t>(n))), kPdfHelperName);
}

base::Result<std::string> extractPDF(const std::string& path) {
  return extractPDF(path, pdfHelperPath(), defaultPdfLimits());
}

base::Result<std::string> extractPDF(const std::string& path, const std::string& helper,
                                     const PdfLimits& limits) {
  base::Result<HelperRun> run = runHelper(path, helper, limits);
  if (!run) return run.error();
  // A run past its deadline counts as a timeout even if the status shows a normal exit, since its
  // output may be incomplete.
  bool exited = !run->timedOut && WIFEXITED(run->status);
  if (exited && WEXITSTATUS(run->status) == kPdfTextOk) {
    return base::toValidUtf8(run->output);
  }
  // Here the output is the helper's own message and is passed on without the prefix that
  // crashError adds.
  if (exited && WEXITSTATUS(run->status) == kPdfReaderFailed) {
    return base::Error(base::toValidUtf8(run->output.substr(0, 512)));
  }
  return crashError(*run, limits);
}

}  // namespace velmo::server
