#include "engine/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stop_token>

#include "base/files.h"
#include "base/log.h"
#include "engine/engine_build.h"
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

// One slot, so that the engine holds one chat's prompt at a time, whole,
// and no RAM cache of other prompts, which grew with every chat kept and
// made a returning chat fight the one just left for room; prompts are kept
// in files instead, in `stateFolder` (none without one).
std::vector<std::string> promptStateArguments(const std::string& stateFolder) {
  std::vector<std::string> args = {"--parallel", "1", "--cache-ram", "0"};
  if (!stateFolder.empty()) append(args, {"--slot-save-path", stateFolder});
  return args;
}

std::vector<std::string> engineArguments(const std::string& modelPath, const std::string& visionPath,
                                         const std::string& socketPath, int contextLength,
                                         const std::vector<std::string>& deviceArguments,
                                         const std::string& stateFolder) {
  std::vector<std::string> args = {"--model", modelPath};
  append(args, listenArguments(socketPath));
  append(args, {"--ctx-size", std::to_string(contextLength), "--jinja"});
  append(args, deviceArguments);
  args.push_back("--no-webui");
  if (!visionPath.empty()) append(args, {"--mmproj", visionPath});
  append(args, promptStateArguments(stateFolder));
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

std::shared_ptr<Manager> Manager::create(std::string bin, std::string home) {
  return create(std::move(bin), std::move(home), EngineTimings{});
}

std::shared_ptr<Manager> Manager::create(std::string bin, std::string home, EngineTimings timings,
                                      PromptStatePolicy policy) {
  if (bin.empty()) bin = lookPath("llama-server");
  return std::shared_ptr<Manager>(new Manager(std::move(bin), std::move(home), timings, policy));
}

Manager::Manager(std::string bin, std::string home, EngineTimings timings, PromptStatePolicy policy)
    : bin_(std::move(bin)),
      home_(absolutePath(home)),
      logDir_(base::joinPath(home_, "logs")),
      logPath_(base::joinPath(logDir_, "engine.log")),
      kvType_(kvCacheType()),
      timings_(timings),
      policy_(policy),
      devices_(timings.listDevicesTimeout),
      client_(localClientOptions()),
      states_(base::joinPath(home_, "prompt-cache"), policy.budget),
      slot_(states_, client_, policy) {}

Manager::~Manager() { (void)close(); }

bool Manager::available() const {
  struct stat st {};
  return !bin_.empty() && ::stat(bin_.c_str(), &st) == 0;
}

EngineStatus Manager::status() {
  EngineStatus status = deviceStatus();
  std::lock_guard lock(mu_);
  forgetExitedLocked();
  status.available = available();
  status.message = status.available ? "llama.cpp 已就绪" : "未找到 llama-server，请设置 VELMO_LLAMA_SERVER";
  status.activeModel = activeModel_;
  return status;
}

base::Result<void> Manager::close() {
  stopKeeper();
  // Running answers end with the runtime; their turns come back at once.
  auto waitForAnswers = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(1));
  base::Result<EngineQueue::Turn> turn = queue_.take(*waitForAnswers, "");
  std::lock_guard lock(mu_);
  forgetExitedLocked();
  if (std::optional<EngineEndpoint> engine = endpointLocked(); engine && turn) slot_.save(*engine, policy_.saveLimit);
  stopLocked();
  socket_.reset();
  return {};
}

void Manager::forgetChat(const std::string& chatId) { slot_.forgetChat(chatId); }

void Manager::forgetModel(const std::string& modelSha256) { slot_.forgetModel(modelSha256); }

std::optional<EngineEndpoint> Manager::endpointLocked() const {
  if (!child_ || !socket_ || child_->process->exitResult()) return std::nullopt;
  return EngineEndpoint{socket_->path(), child_};
}

PromptIdentity Manager::identityLocked(const std::string& modelIdentity) const {
  return PromptIdentity{modelIdentity, engineBuild_, kvType_};
}

PromptIdentity Manager::identity(const std::string& modelIdentity) {
  std::lock_guard lock(mu_);
  return identityLocked(modelIdentity);
}

void Manager::startKeeper() {
  std::lock_guard lock(keeperMu_);
  if (keeper_.joinable() || keeperStop_) return;
  keeper_ = std::thread([this] {
    auto poll = std::clamp<std::chrono::milliseconds>(policy_.idleSave / 4, std::chrono::milliseconds(20),
                                                      std::chrono::milliseconds(500));
    std::unique_lock sleeping(keeperMu_);
    while (!keeperWake_.wait_for(sleeping, poll, [this] { return keeperStop_; })) {
      sleeping.unlock();
      saveWhenIdle();
      sleeping.lock();
    }
  });
}

void Manager::stopKeeper() {
  std::thread keeper;
  {
    std::lock_guard lock(keeperMu_);
    keeperStop_ = true;
    keeper = std::move(keeper_);
  }
  keeperWake_.notify_all();
  if (keeper.joinable()) keeper.join();
}

void Manager::saveWhenIdle() {
  if (!slot_.wantsSave()) return;
  std::optional<std::chrono::steady_clock::time_point> idle = queue_.idleSince();
  if (!idle || std::chrono::steady_clock::now() - *idle < policy_.idleSave) return;
  std::optional<EngineQueue::Turn> turn = queue_.takeIfIdle();
  if (!turn) return;
  std::optional<EngineEndpoint> engine;
  {
    std::lock_guard lock(mu_);
    engine = endpointLocked();
  }
  if (engine) slot_.save(*engine, policy_.saveLimit);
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

base::Result<EngineEndpoint> Manager::ensureLoaded(const base::Context& ctx, const std::string& modelId,
                                                   const std::string& modelPath, const std::string& visionPath,
                                                   int contextLength, const std::string& modelIdentity) {
  // A question stopped while another model loads does not wait for it.
  if (auto locked = base::lockUnlessEnded(mu_, ctx); !locked) return locked.error();
  std::lock_guard lock(mu_, std::adopt_lock);
  // A question stopped while waiting for the lock must not restart the engine.
  if (auto err = ctx.err()) return *err;

  if (!available()) return base::Error(std::string(kEngineNotInstalled));
  forgetExitedLocked();
  DevicePreference preference = devicePreference_.load();
  bool same = child_ && activeModel_ == modelId && activeVision_ == visionPath &&
              activeContextLength_ == contextLength && activeIdentity_ == modelIdentity &&
              activeDevicePreference_ == preference;
  if (same && healthyLocked(&ctx)) return EngineEndpoint{socket_->path(), child_};
  // A probe cut short by the caller says nothing about the child: keep it.
  if (auto err = ctx.err()) return *err;

  if (std::optional<EngineEndpoint> running = endpointLocked(); running && !same) {
    // Its answers, if any, are cut off for this question's sake; what the
    // slot holds is kept for when its chat comes back.
    running->child->replaced = true;
    slot_.save(*running, policy_.saveLimit);
  }
  stopLocked();
  if (auto started = startLocked(modelId, modelPath, visionPath, contextLength, modelIdentity, preference);
      !started) {
    return started.error();
  }
  if (auto ready = waitReadyLocked(ctx); !ready) return ready.error();
  return EngineEndpoint{socket_->path(), child_};
}

base::Result<void> Manager::startLocked(const std::string& modelId, const std::string& modelPath,
                                        const std::string& visionPath, int contextLength,
                                        const std::string& modelIdentity, DevicePreference preference) {
  if (!socket_) {
    base::Result<EngineSocket> prepared = EngineSocket::prepare(home_);
    if (!prepared) return prepared.error();
    socket_.emplace(std::move(*prepared));
  }
  if (engineBuild_.empty()) {
    // States of another engine build cannot be restored; they go before the
    // first engine of this one starts.
    engineBuild_ = engineBuildId(bin_);
    if (!engineBuild_.empty()) states_.sweep(engineBuild_);
  }
  std::string stateFolder;
  if (PromptIdentity identity = identityLocked(modelIdentity); identity.valid()) {
    base::Result<std::string> folder = states_.folder(identity);
    if (folder) {
      stateFolder = *folder;
    } else {
      base::logf("[runtime] prompt_state unavailable: %s", folder.error().message().c_str());
    }
  }
  if (auto made = base::ensureDir(logDir_, 0700); !made) return made;
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::fileError("打开", logPath_, errno);
  off_t logStart = ::lseek(fd, 0, SEEK_END);

  socket_->removeSocket();
  DevicePlan devices = devicePlan(preference);
  auto args = engineArguments(modelPath, visionPath, socket_->path(), contextLength, devices.arguments, stateFolder);
  auto spawned = base::Process::spawn(bin_, args, fd, devices.environment);
  if (!spawned) {
    ::close(fd);
    return spawned.error();
  }
  child_ = std::make_shared<EngineChild>();
  child_->process = std::move(spawned.value());
  logFd_ = fd;
  logStart_ = logStart < 0 ? 0 : logStart;
  activeModel_ = modelId;
  activeVision_ = visionPath;
  activeContextLength_ = contextLength;
  activeIdentity_ = modelIdentity;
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
  auto started = std::chrono::steady_clock::now();
  LoadDeadline deadline(started, logSizeLocked(), timings_.readyTimeout, timings_.loadCeiling);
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
  bool ceilingReached = std::chrono::steady_clock::now() - started >= timings_.loadCeiling;
  base::Error timedOut = loadTimedOut(ceilingReached ? timings_.loadCeiling : timings_.readyTimeout, ceilingReached,
                                      childLogLocked(), logPath_);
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
  activeIdentity_.clear();
  activeDevicePreference_ = DevicePreference::Automatic;
}

}  // namespace velmo::engine
