#include "engine/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stop_token>

#include "base/files.h"
#include "base/log.h"
#include "engine/load_deadline.h"
#include "engine/process_stop.h"

namespace velmo::engine {

namespace {

constexpr const char* kNotInstalled = "本地推理引擎尚未安装，请在设置中配置 llama-server";
// The body of a health answer is read to its end so that the connection
// stays usable; llama-server's is a few bytes.
constexpr size_t kMaxProbeBody = 64 * 1024;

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

std::vector<std::string> engineArguments(const std::string& modelPath, const std::string& visionPath,
                                         int port, int contextLength,
                                         const std::vector<std::string>& deviceArguments) {
  std::vector<std::string> args = {
      "--model", modelPath,
      "--host", "127.0.0.1",
      "--port", std::to_string(port),
      "--ctx-size", std::to_string(contextLength),
      "--jinja",
  };
  args.insert(args.end(), deviceArguments.begin(), deviceArguments.end());
  args.push_back("--no-webui");
  if (!visionPath.empty()) {
    args.push_back("--mmproj");
    args.push_back(visionPath);
  }
  return args;
}

// The engine listens on the loopback address: a proxy named in the
// environment must not carry its requests (it could not reach the engine, and
// every load would end in a time-out).
base::HttpClientOptions loopbackClientOptions() {
  base::HttpClientOptions options;
  options.noProxy = true;
  return options;
}

}  // namespace

int availableLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallbackEnginePort;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = kFallbackEnginePort;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::shared_ptr<Manager> Manager::New(std::string bin, std::string logDir) {
  return New(std::move(bin), std::move(logDir), EngineTimings{});
}

std::shared_ptr<Manager> Manager::New(std::string bin, std::string logDir, EngineTimings timings) {
  if (bin.empty()) bin = lookPath("llama-server");
  return std::shared_ptr<Manager>(new Manager(std::move(bin), std::move(logDir), timings));
}

Manager::Manager(std::string bin, std::string logDir, EngineTimings timings)
    : bin_(std::move(bin)),
      logDir_(std::move(logDir)),
      timings_(timings),
      devices_(timings.listDevicesTimeout),
      client_(loopbackClientOptions()) {}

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
  return {};
}

pid_t Manager::childPid() {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->pid() : 0;
}

int Manager::port() {
  std::lock_guard lock(mu_);
  return port_;
}

std::string Manager::baseURL() {
  std::lock_guard lock(mu_);
  return baseURL_;
}

bool Manager::healthy() {
  std::lock_guard lock(mu_);
  return cmd_ && healthyLocked(nullptr);
}

void Manager::forgetExitedLocked() {
  if (!cmd_) return;
  std::optional<base::Result<void>> exit = cmd_->exitResult();
  if (!exit) return;
  base::logf("[runtime] engine_exit %s", exit->ok() ? "exit status 0" : exit->error().message().c_str());
  clearProcessLocked();
}

bool Manager::healthyLocked(const base::Context* ctx) const {
  auto probeCtx = base::Context::withTimeout(base::Context::background(), timings_.probeTimeout);
  std::optional<std::stop_callback<std::function<void()>>> link;
  if (ctx) link.emplace(ctx->token(), std::function<void()>([probeCtx] { probeCtx->cancel(); }));

  // The client the completions use: probe and answer share one kept-alive
  // connection. Every child has a port of its own, so a pooled connection
  // never answers for another child.
  base::HttpRequest request;
  request.url = baseURL_ + "/health";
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

base::Result<std::string> Manager::ensureLoaded(const base::Context& ctx, const std::string& modelID,
                                                const std::string& modelPath, const std::string& visionPath,
                                                int contextLength) {
  if (auto locked = lockUnlessEnded(ctx); !locked) return locked.error();
  std::lock_guard lock(mu_, std::adopt_lock);
  // A question stopped while waiting for the lock must not restart the engine.
  if (auto err = ctx.err()) return *err;

  if (!Available()) return base::Error(kNotInstalled);
  forgetExitedLocked();
  DevicePreference preference = devicePreference_.load();
  bool same = cmd_ && activeModel_ == modelID && activeVision_ == visionPath &&
              activeContextLength_ == contextLength && activeDevicePreference_ == preference;
  // The child still runs after the probe, so it held its port all along and
  // the answer was its own.
  if (same && healthyLocked(&ctx) && !cmd_->exitResult()) return baseURL_;
  // A probe cut short by the caller says nothing about the child: keep it.
  if (auto err = ctx.err()) return *err;

  stopLocked();
  if (auto started = startLocked(modelID, modelPath, visionPath, contextLength, preference); !started) {
    return started.error();
  }
  if (auto ready = waitReadyLocked(ctx); !ready) return ready.error();
  return baseURL_;
}

base::Result<void> Manager::startLocked(const std::string& modelID, const std::string& modelPath,
                                        const std::string& visionPath, int contextLength,
                                        DevicePreference preference) {
  if (auto made = base::ensureDir(logDir_, 0700); !made) return made;
  std::string logPath = base::joinPath(logDir_, "engine.log");
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::fileError("打开", logPath, errno);

  // A fresh port for every child: the last one's may have been taken by
  // anyone since it ended.
  int port = availableLocalPort();
  DevicePlan devices = devicePlan(preference);
  auto args = engineArguments(modelPath, visionPath, port, contextLength, devices.arguments);
  auto child = base::Process::spawn(bin_, args, fd, devices.environment);
  if (!child) {
    ::close(fd);
    cmd_.reset();
    return child.error();
  }
  cmd_ = std::move(child.value());
  logFd_ = fd;
  port_ = port;
  baseURL_ = "http://127.0.0.1:" + std::to_string(port);
  activeModel_ = modelID;
  activeVision_ = visionPath;
  activeContextLength_ = contextLength;
  activeDevicePreference_ = preference;
  return {};
}

base::Result<void> Manager::waitReadyLocked(const base::Context& ctx) {
  LoadDeadline deadline(std::chrono::steady_clock::now(), logSizeLocked(), timings_.readyTimeout, timings_.loadCeiling);
  while (!deadline.passed(std::chrono::steady_clock::now())) {
    // The child keeps starting when the caller gives up, so that a later
    // question with the same arguments can use it once it is ready.
    if (auto err = ctx.err()) return *err;
    // Whatever answers the probe is trusted only if the child is still
    // running afterwards: one that exited has left its port to anyone.
    bool ready = healthyLocked(&ctx);
    if (auto exit = cmd_->exitResult()) {
      clearProcessLocked();
      if (!exit->ok()) {
        return base::Error("推理引擎启动失败: " + exit->error().message() + "，请查看 engine.log");
      }
      return base::Error("推理引擎启动后立即退出，请查看 engine.log");
    }
    if (ready) return {};
    ctx.sleepFor(timings_.readyPoll);
    deadline.noteLogSize(logSizeLocked(), std::chrono::steady_clock::now());
  }
  stopLocked();
  return base::Error("模型加载超时");
}

void Manager::stopLocked() {
  if (cmd_ && !cmd_->exitResult()) {
    requestProcessStop(*cmd_);
    if (!cmd_->waitFor(timings_.stopGrace)) {
      cmd_->signal(SIGKILL);
      (void)cmd_->waitFor(timings_.killWait);
    }
  }
  clearProcessLocked();
}

void Manager::clearProcessLocked() {
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
  cmd_.reset();
  activeModel_.clear();
  activeVision_.clear();
  activeContextLength_ = 0;
  activeDevicePreference_ = DevicePreference::Automatic;
  port_ = 0;
  baseURL_.clear();
}

}  // namespace velmo::engine
