/*
 * Runs a program with fork and execve, sends its output to two temporary files, and polls for its
 * end. Output goes to files rather than pipes, so the child never blocks on a full pipe and a test
 * can read the text at any time, even after the exit. wait() is the one place that reaps the
 * child, and it keeps the result because the system reports it only once; running() and the
 * destructor build on it. The free functions at the end pick a port and inspect other processes
 * through /proc.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmo::testing {

namespace {

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" becomes the name "A" with the value "b=c".
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

// argv must hold at least the program, given as a path, because execve does not search PATH. The
// argument and environment arrays are built before the fork, which leaves only plain system calls
// for the child; they point into argv and envStrings, so neither may change before execve.
ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> env) {
  char outTemplate[] = "/tmp/velmo-child-out-XXXXXX";
  char errTemplate[] = "/tmp/velmo-child-err-XXXXXX";
  int outFd = ::mkstemp(outTemplate);
  int errFd = ::mkstemp(errTemplate);
  outPath_ = outTemplate;
  errPath_ = errTemplate;
  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // From here to _exit only the child runs. Its standard input is at its end at once. _exit
    // skips the exit handlers and buffered output inherited from the test, and a program that
    // could not be started shows up as exit code 127.
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

ChildProcess::~ChildProcess() {
  // running() reaps a child that has already ended, so the kill is sent only while the pid still
  // belongs to this child.
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise stay a zombie for as long as the test
    // process lives.
    wait(std::chrono::seconds(5));
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

// Asks at least once, even with a limit of 0, then every 10 ms. Once result_ is set, later calls
// return it without touching the pid again.
std::optional<ExitResult> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitResult res;
      res.exited = WIFEXITED(status);
      // A killed child also gets code 0, so look at `exited` before reading `code` as success.
      res.code = res.exited ? WEXITSTATUS(status) : 0;
      res.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      result_ = res;
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return result_;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::output() const { return readWhole(outPath_); }
std::string ChildProcess::errors() const { return readWhole(errPath_); }

// Reads the whole file again on each round, so text that arrives in several writes is still found.
// It keeps waiting until the limit even if the process has ended.
bool ChildProcess::waitForErrorText(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (errors().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning, so the port is not reserved for the caller.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {

// "pid (name) state ppid ...": the name may hold spaces, so fields are
// counted from its end. Empty when the process is gone.
std::string statAfterName(pid_t pid) {
  std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // For "42 (a b) S 7 ..." this returns "S 7 ...". The size check keeps substr from throwing on a
  // cut-off line.
  return close == std::string::npos || stat.size() < close + 2 ? "" : stat.substr(close + 2);
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    // atoi gives 0 for names that are not numbers, such as "self" or ".", which filters them out.
    pid_t pid = std::atoi(entry->d_name);
    std::string fields = pid > 0 ? statAfterName(pid) : "";
    // Skips the state letter and the space after it: "S 7 ..." is read from "7", the parent's pid.
    if (!fields.empty() && std::atoi(fields.c_str() + 2) == parent) found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

bool runningProcess(pid_t pid) {
  std::string fields = statAfterName(pid);
  return !fields.empty() && fields[0] != 'Z';
}

}  // namespace velmo::testing
