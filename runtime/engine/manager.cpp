#include "engine/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stop_token>

#include "base/files.h"
#include "base/log.h"
#include "engine/engine_errors.h"
#include "engine/load_deadline.h"
#include "engine/process_stop.h"

namespace velmo::engine {

namespace {

// The body of a health answer is read to its end so that the connection
// stays usable; llama-server's is a few bytes.
constexpr size_t kMaxProbeBody = 64 * 1024;
// How much of a child's log output a failure message looks at.
constexpr off_t kMaxLogTail = 64 * 1024;

std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return candidate;
    }
  }
  return "";
}

// An absolute path, so that messages name the log wherever the user reads them.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return base::joinPath(cwd, path);
}

void append(std::vector<std::string>& args, std::vector<std::string> more) {
  for (std::string& arg : more) args.push_back(std::move(arg));
}

// Where the child listens: the socket path as host (llama-server binds a
// UNIX socket when the host ends in ".sock", and opens no port then).
std::vector<std::string> listenArguments(const std::string& socketPath) { return {"--host", socketPath}; }

std::vector<std::string> engineArguments(const std::string& modelPath, const std::string& visionPath,
                                         const std::string& socketPath, int contextLength,
                                         const std::vector<std::string>& deviceArguments) {
  std::vector<std::string> args = {"--model", modelPath};
  append(args, listenArguments(socketPath));
  append(args, {"--ctx-size", std::to_string(contextLength), "--jinja"});
  args.insert(args.end(), deviceArguments.begin(), deviceArguments.end());
  args.push_back("--no-webui");
  if (!visionPath.empty()) append(args, {"--mmproj", visionPath});
  return args;
}

// The engine is a local peer: a proxy named in the environment must not
// carry its requests (it could not reach the socket anyway).
base::HttpClientOptions localClientOptions() {
  base::HttpClientOptions options;
  options.noProxy = true;
  return options;
}

}  // namespace

std::shared_ptr<Manager> Manager::New(std::string bin, std::string home) {
  return New(std::move(bin), std::move(home), EngineTimings{});
}

std::shared_ptr<Manager> Manager::New(std::string bin, std::string home, EngineTimings timings) {
  if (bin.empty()) bin = lookPath("llama-server");
  return std::shared_ptr<Manager>(new Manager(std::move(bin), std::move(home), timings));
}

Manager::Manager(std::string bin, std::string home, EngineTimings timings)
    : bin_(std::move(bin)),
      home_(absolutePath(home)),
      logDir_(base::joinPath(home_, "logs")),
      logPath_(base::joinPath(logDir_, "engine.log")),
      timings_(timings),
      devices_(timings.listDevicesTimeout),
      client_(localClientOptions()) {}

Manager::~Manager() { (void)Close(); }

bool Manager::Available() const {
  struct stat st {};
  return !bin_.empty() && ::stat(bin_.c_str(), &st) == 0;
}

EngineStatus Manager::Status() {
  EngineStatus status = deviceStatus();
  std::lock_guard lock(mu_);
  forgetExitedLocked();
  status.available = Available();
  status.message = status.available ? "llama.cpp 已就绪" : "未找到 llama-server，请设置 VELMO_LLAMA_SERVER";
  status.activeModel = activeModel_;
  return status;
}

base::Result<void> Manager::Close() {
  std::lock_guard lock(mu_);
  stopLocked();
  socket_.reset();
  return {};
}

pid_t Manager::childPid() {
  std::lock_guard lock(mu_);
  return child_ ? child_->process->pid() : 0;
}

std::string Manager::socketPath() {
  std::lock_guard lock(mu_);
  return child_ && socket_ ? socket_->path() : "";
}

bool Manager::healthy() {
  std::lock_guard lock(mu_);
  return child_ && healthyLocked(nullptr);
}

void Manager::forgetExitedLocked() {
  if (!child_) return;
  std::optional<base::Result<void>> exit = child_->process->exitResult();
  if (!exit) return;
  base::logf("[runtime] engine_exit %s", exit->ok() ? "exit status 0" : exit->error().message().c_str());
  clearProcessLocked();
}

bool Manager::healthyLocked(const base::Context* ctx) const {
  auto probeCtx = base::Context::withTimeout(base::Context::background(), timings_.probeTimeout);
  std::optional<std::stop_callback<std::function<void()>>> link;
  if (ctx) link.emplace(ctx->token(), std::function<void()>([probeCtx] { probeCtx->cancel(); }));

  // The client the completions use: probe and answer share one kept-alive
  // connection.
  base::HttpRequest request;
  request.url = "http://localhost/health";
  request.unixSocketPath = socket_->path();
  auto answer = client_.fetch(*probeCtx, request, kMaxProbeBody);
  return answer.ok() && answer->first.status == 200;
}

base::Result<void> Manager::lockUnlessEnded(const base::Context& ctx) {
  // Polling try_lock rather than a timed mutex: ThreadSanitizer does not see
  // timed locking and would report every unlock.
  while (!mu_.try_lock()) {
    if (!ctx.sleepFor(std::chrono::milliseconds(5))) return *ctx.err();
  }
  return {};
}

base::Result<EngineEndpoint> Manager::ensureLoaded(const base::Context& ctx, const std::string& modelID,
                                                   const std::string& modelPath, const std::string& visionPath,
                                                   int contextLength) {
  if (auto locked = lockUnlessEnded(ctx); !locked) return locked.error();
  std::lock_guard lock(mu_, std::adopt_lock);
  // A question stopped while waiting for the lock must not restart the engine.
  if (auto err = ctx.err()) return *err;

  if (!Available()) return base::Error(std::string(kEngineNotInstalled));
  forgetExitedLocked();
  DevicePreference preference = devicePreference_.load();
  bool same = child_ && activeModel_ == modelID && activeVision_ == visionPath &&
              activeContextLength_ == contextLength && activeDevicePreference_ == preference;
  if (same && healthyLocked(&ctx)) return EngineEndpoint{socket_->path(), child_};
  // A probe cut short by the caller says nothing about the child: keep it.
  if (auto err = ctx.err()) return *err;

  // Its answers, if any, are cut off for this question's sake.
  if (child_ && !same) child_->replaced = true;
  stopLocked();
  if (auto started = startLocked(modelID, modelPath, visionPath, contextLength, preference); !started) {
    return started.error();
  }
  if (auto ready = waitReadyLocked(ctx); !ready) return ready.error();
  return EngineEndpoint{socket_->path(), child_};
}

base::Result<void> Manager::startLocked(const std::string& modelID, const std::string& modelPath,
                                        const std::string& visionPath, int contextLength,
                                        DevicePreference preference) {
  if (!socket_) {
    base::Result<EngineSocket> prepared = EngineSocket::prepare(home_);
    if (!prepared) return prepared.error();
    socket_.emplace(std::move(*prepared));
  }
  if (auto made = base::ensureDir(logDir_, 0700); !made) return made;
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::fileError("打开", logPath_, errno);
  off_t logStart = ::lseek(fd, 0, SEEK_END);

  socket_->removeSocket();
  DevicePlan devices = devicePlan(preference);
  auto args = engineArguments(modelPath, visionPath, socket_->path(), contextLength, devices.arguments);
  auto spawned = base::Process::spawn(bin_, args, fd, devices.environment);
  if (!spawned) {
    ::close(fd);
    return spawned.error();
  }
  child_ = std::make_shared<EngineChild>();
  child_->process = std::move(spawned.value());
  logFd_ = fd;
  logStart_ = logStart < 0 ? 0 : logStart;
  activeModel_ = modelID;
  activeVision_ = visionPath;
  activeContextLength_ = contextLength;
  activeDevicePreference_ = preference;
  return {};
}

std::string Manager::childLogLocked() const {
  int fd = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  off_t end = ::lseek(fd, 0, SEEK_END);
  off_t from = std::max(logStart_, end - kMaxLogTail);
  std::string out;
  if (end > from) {
    out.resize(static_cast<size_t>(end - from));
    ssize_t n = ::pread(fd, out.data(), out.size(), from);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

base::Result<void> Manager::waitReadyLocked(const base::Context& ctx) {
  LoadDeadline deadline(std::chrono::steady_clock::now(), logSizeLocked(), timings_.readyTimeout, timings_.loadCeiling);
  while (!deadline.passed(std::chrono::steady_clock::now())) {
    // The child keeps starting when the caller gives up, so that a later
    // question with the same arguments can use it once it is ready.
    if (auto err = ctx.err()) return *err;
    bool ready = healthyLocked(&ctx);
    if (auto exit = child_->process->exitResult()) {
      base::Error failed = startFailed(*exit, childLogLocked(), logPath_);
      clearProcessLocked();
      return failed;
    }
    if (ready) return {};
    ctx.sleepFor(timings_.readyPoll);
    deadline.noteLogSize(logSizeLocked(), std::chrono::steady_clock::now());
  }
  base::Error timedOut = loadTimedOut(timings_.readyTimeout, childLogLocked(), logPath_);
  stopLocked();
  return timedOut;
}

base::Error Manager::cutOffReason(const EngineChild& child) const {
  if (child.replaced) return answerCutOff(CutOff::Reloaded, base::Error(""), logPath_);
  // A crash breaks the connection a moment before the exit is reaped.
  if (std::optional<base::Result<void>> exit = child.process->waitFor(timings_.crashNotice)) {
    return answerCutOff(CutOff::Crashed, exit->ok() ? base::Error("exit status 0") : exit->error(), logPath_);
  }
  return answerCutOff(CutOff::ConnectionLost, base::Error(""), logPath_);
}

void Manager::stopLocked() {
  if (child_ && !child_->process->exitResult()) {
    const base::Process& process = *child_->process;
    requestProcessStop(process);
    if (!process.waitFor(timings_.stopGrace)) {
      process.signal(SIGKILL);
      (void)process.waitFor(timings_.killWait);
    }
  }
  clearProcessLocked();
}

void Manager::clearProcessLocked() {
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
  child_.reset();
  if (socket_) socket_->removeSocket();
  activeModel_.clear();
  activeVision_.clear();
  activeContextLength_ = 0;
  activeDevicePreference_ = DevicePreference::Automatic;
}

}  // namespace velmo::engine
