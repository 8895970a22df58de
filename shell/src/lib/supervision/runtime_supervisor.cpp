/*
 * Runs one runtime process at a time from a single thread and tells callers how to reach it.
 * loop() calls startOnce(), hands a working connection to answerWaiters(), sits in waitForEnd()
 * until the process is gone, then chooses between another start and giving up. outcome_ links the
 * two sides: whenReady() answers from it at once when it is set, and otherwise queues the callback
 * in waiters_. Relay callbacks record the last error line and the exit in Child and wake the waits
 * through cv_. Call stop() before waitStopped(), or the loop may start another runtime meanwhile.
 */
#include "lib/supervision/runtime_supervisor.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/system_errors.h"
#include "base/utf8.h"
#include "lib/identity/app_paths.h"
#include "lib/supervision/runtime_probe.h"

namespace velmo::shell {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRelayPrefix = "[velmo-runtime] ";

void logLine(const std::string& text) { base::writeAll(STDERR_FILENO, "[velmo] " + text + "\n"); }

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "2024/05/01 12:00:00 [runtime] text" -> "text".
std::string_view withoutLogPrefix(std::string_view line) {
  constexpr std::string_view kTimeShape = "0000/00/00 00:00:00 ";
  bool timed = line.size() >= kTimeShape.size();
  for (size_t i = 0; timed && i < kTimeShape.size(); ++i) {
    // A 0 in the shape stands for any digit; everything else must match exactly. The shape is 20
    // characters long, and a shorter line is never indexed.
    timed = kTimeShape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kTimeShape[i];
  }
  if (timed) line.remove_prefix(kTimeShape.size());
  if (line.starts_with("[runtime] ")) line.remove_prefix(std::string_view("[runtime] ").size());
  return line;
}

}  // namespace

// One spawned runtime. Its relay reports into it; everything but `sidecar`'s
// own calls is guarded by the supervisor's mu_.
struct RuntimeSupervisor::Child {
  pid_t pid = 0;
  std::unique_ptr<Sidecar> sidecar;  // reset by stop(), which closes the runtime's standard input
  std::string lastErrorLine;
  std::optional<SidecarExit> exit;
};

base::OrderedJson RuntimeConnection::toJson() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["base_url"] = baseUrl;
  out["token"] = token;
  return out;
}

RuntimeLaunch RuntimeLaunch::forThisApp() {
  RuntimeLaunch launch;
  launch.dataDir = &appDataDir;
  launch.executableDir = &shell::executableDir;
  launch.resourceDir = &shell::resourceDir;
  return launch;
}

std::string relayLine(std::string_view line) { return std::string(kRelayPrefix) + base::toValidUtf8(line); }

std::string terminationLine(const SidecarExit& exit) {
  auto part = [](const std::optional<int>& value) { return value ? std::to_string(*value) : std::string("none"); };
  return std::string(kRelayPrefix) + "terminated=code: " + part(exit.code) + ", signal: " + part(exit.signal);
}

// The exit status comes first, then the runtime's own message if any is left. Code 1 with
// "2024/05/01 12:00:00 [runtime] no space" gives "本地运行时意外退出（退出码 1）：no space".
std::string exitReason(const SidecarExit& exit, std::string_view lastErrorLine) {
  std::string how = exit.signal ? "本地运行时意外终止（信号 " + std::to_string(*exit.signal) + "）"
                                : "本地运行时意外退出（退出码 " + std::to_string(exit.code.value_or(-1)) + "）";
  std::string_view said = withoutLogPrefix(lastErrorLine);
  return said.empty() ? how : how + "：" + base::toValidUtf8(said);
}

// Each byte takes two digits (10 becomes "0a"), so the token is 67 characters long.
std::string tokenFromBytes(const std::array<uint8_t, 32>& bytes) {
  std::string token = "vm_";
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  return token;
}

Result<std::string> makeToken() {
  std::array<uint8_t, 32> bytes{};
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from filled. Stopping early would leave zeros in the token.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("生成 Runtime token 失败：" + base::systemErrorText(errno));
    filled += static_cast<size_t>(n);
  }
  return tokenFromBytes(bytes);
}

Result<std::shared_ptr<RuntimeSupervisor>> RuntimeSupervisor::start(const RuntimeLaunch& launch,
                                                                    SupervisorTimings timings) {
  auto dataDir = launch.dataDir();
  if (!dataDir) return Error("resolve app data failed: " + dataDir.error().message());
  if (auto made = prepareAppDataDir(*dataDir); !made) {
    return Error("create app data failed: " + made.error().message());
  }
  auto exeDir = launch.executableDir();
  if (!exeDir) return Error("resolve runtime failed: " + exeDir.error().message());

  SidecarCommand command;
  command.program = base::joinPath(*exeDir, "velmo-runtime");
  command.env = {{"VELMO_HOME", *dataDir}};
  // A missing resource directory or engine file is no error here: the variable is just left out.
  if (auto resources = launch.resourceDir()) {
    std::string engine = base::joinPath(base::joinPath(*resources, "engine"), "llama-server");
    if (isRegularFile(engine)) command.env.emplace_back("VELMO_LLAMA_SERVER", engine);
  }
  command.env.insert(command.env.end(), launch.extraEnv.begin(), launch.extraEnv.end());

  std::shared_ptr<RuntimeSupervisor> supervisor(new RuntimeSupervisor(*dataDir, std::move(command), timings));
  try {
    // The thread gets a raw pointer. A shared one would keep the supervisor alive as long as the
    // loop ran, and the destructor that stops the loop would not run.
    supervisor->thread_ = std::thread([raw = supervisor.get()] { raw->loop(); });
  } catch (const std::system_error& failure) {
    return Error(std::string("start runtime failed: ") + failure.what());
  }
  return supervisor;
}

RuntimeSupervisor::RuntimeSupervisor(std::string dataDir, SidecarCommand command, SupervisorTimings timings)
    : dataDir_(std::move(dataDir)), command_(std::move(command)), timings_(std::move(timings)) {}

RuntimeSupervisor::~RuntimeSupervisor() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void RuntimeSupervisor::loop() {
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (!pauseBeforeStart(delay)) return;
    std::string failure;
    if (Result<RuntimeConnection> started = startOnce()) {
      answerWaiters(started);
      std::optional<std::string> ended = waitForEnd();
      if (!ended) return;
      failure = *ended;
    } else {
      failure = started.error().message();
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    auto now = Clock::now();
    while (!starts_.empty() && now - starts_.front() >= timings_.startWindow) starts_.pop_front();
    // starts_ already includes the start that just failed or ended. With the default of 5, the
    // fourth within the window still leads to another start and the fifth to giving up.
    if (starts_.size() < static_cast<size_t>(timings_.maxStartsPerWindow)) {
      logLine(failure + "；正在重新启动");
      delay = timings_.restartDelays[std::min(starts_.size(), timings_.restartDelays.size()) - 1];
      continue;
    }
    // Giving up: said to everyone who asks until someone asks to try again.
    logLine(failure + "；不再自动重新启动");
    answerWaiters(Error("本地运行时多次启动失败，已停止自动重试。" + failure));
    std::unique_lock lock(mu_);
    // A request made between answerWaiters() and this wait is not lost: the flag is set under mu_,
    // and the condition is tested before sleeping.
    cv_.wait(lock, [&] { return stopping_ || restartAsked_; });
    if (stopping_) return;
    restartAsked_ = false;
    outcome_.reset();
    starts_.clear();
    delay = std::chrono::milliseconds(0);
  }
}

// A delay of 0 does not wait but still checks stopping_, so loop() comes through here before every
// start.
bool RuntimeSupervisor::pauseBeforeStart(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

Result<RuntimeConnection> RuntimeSupervisor::startOnce() {
  // Counted before anything can fail, so a start that never reaches the spawn still uses up one of
  // the window's attempts.
  starts_.push_back(Clock::now());
  // A runtime still ending (a killed shell's, one being replaced) holds the
  // directory; the new one would refuse to start.
  {
    // The lock is taken only to learn that the directory is free. It goes at the end of this
    // block, before the spawn, because the new runtime needs it.
    auto free = base::FileLock::lockWithin(base::joinPath(dataDir_, base::kRuntimeLockFile), timings_.dataDirWait);
    if (!free) return Error("无法检查数据目录：" + free.error().message());
    if (!free->has_value()) return Error("数据目录 " + dataDir_ + " 正由另一个 Velmo 运行时使用");
  }
  auto token = makeToken();
  if (!token) return token.error();
  auto listener = LoopbackListener::open();
  if (!listener) return Error("无法为本地运行时打开端口：" + listener.error().message());

  SidecarCommand command = command_;
  // Descriptor 3 is the first after standard input, output and error, and is where Sidecar::spawn
  // puts the first entry of passFds.
  command.args = {"--listen-fd", "3", "--exit-with-stdin"};
  // The token goes through the environment, since a process's arguments can normally be read by
  // other users of the system.
  command.env.insert(command.env.begin(), {"VELMO_TOKEN", *token});
  command.passFds = {listener->fd()};
  auto child = std::make_shared<Child>();
  std::weak_ptr<Child> weakChild = child;
  SidecarEvents events;
  events.onLine = [this, weakChild](OutputStream stream, std::string_view line) {
    base::writeAll(stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO, relayLine(line) + "\n");
    auto reporting = weakChild.lock();
    if (stream == OutputStream::Stdout || line.empty() || !reporting) return;
    std::lock_guard lock(mu_);
    // Cutting at 1000 bytes may split a character; exitReason() replaces the broken part.
    reporting->lastErrorLine = std::string(line.substr(0, 1000));
  };
  events.onError = [](const std::string& error) {
    base::writeAll(STDERR_FILENO, std::string(kRelayPrefix) + "error=" + error + "\n");
  };
  events.onTerminated = [this, weakChild](const SidecarExit& exit) {
    base::writeAll(STDOUT_FILENO, terminationLine(exit) + "\n");
    auto ended = weakChild.lock();
    if (!ended) return;
    std::lock_guard lock(mu_);
    ended->exit = exit;
    // A connection to a runtime that is gone is no longer handed out.
    if (child_ == ended && outcome_ && outcome_->ok()) outcome_.reset();
    cv_.notify_all();
  };
  auto spawned = Sidecar::spawn(command, std::move(events));
  listener->closeOurCopy();
  if (!spawned) return Error("无法启动本地运行时：" + spawned.error().message());
  {
    std::lock_guard lock(mu_);
    child->pid = (*spawned)->pid();
    child->sidecar = std::move(*spawned);
    child_ = child;
    // stop() may have run during the spawn, before child_ pointed to this runtime. It then had
    // nothing to signal, so the signal is sent here.
    if (stopping_ && !child->sidecar->signalGroup(SIGTERM)) child->sidecar->kill();
  }

  auto keepWaiting = [&] {
    std::lock_guard lock(mu_);
    return !stopping_ && !child->exit;
  };
  Result<void> ready = waitForHealth(listener->port(), *token, Clock::now() + timings_.readyLimit, keepWaiting);
  if (ready) return RuntimeConnection{"http://127.0.0.1:" + std::to_string(listener->port()), *token};

  std::unique_lock lock(mu_);
  if (stopping_) return Error("Velmo 正在退出");
  if (!child->exit) {
    // Alive but silent: it is stopped like any runtime, and started again.
    if (child->sidecar && !child->sidecar->signalGroup(SIGKILL)) child->sidecar->kill();
    // The wait gives up mu_, which onTerminated needs to record the exit. Returning sooner would
    // let the next start meet a process that may still hold the directory.
    cv_.wait(lock, [&] { return child->exit.has_value(); });
    return Error("本地运行时启动后没有响应：" + ready.error().message());
  }
  return Error(exitReason(*child->exit, child->lastErrorLine));
}

std::optional<std::string> RuntimeSupervisor::waitForEnd() {
  std::unique_lock lock(mu_);
  std::shared_ptr<Child> child = child_;
  cv_.wait(lock, [&] { return stopping_ || child->exit.has_value(); });
  if (stopping_) return std::nullopt;
  return exitReason(*child->exit, child->lastErrorLine);
}

void RuntimeSupervisor::answerWaiters(const Result<RuntimeConnection>& outcome) {
  std::vector<ConnectionCallback> waiters;
  {
    std::lock_guard lock(mu_);
    outcome_ = outcome;
    waiters.swap(waiters_);
  }
  // Called without mu_, since a callback may call whenReady() again, which locks it.
  for (auto& done : waiters) done(outcome);
}

void RuntimeSupervisor::whenReady(ConnectionCallback done, bool startAgain) {
  std::optional<Result<RuntimeConnection>> known;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      known = Result<RuntimeConnection>(Error("Velmo 正在退出"));
    } else {
      if (startAgain && outcome_ && !outcome_->ok()) {
        // Clearing the old failure makes this caller wait for the new attempt instead of getting
        // the old reason back. A second request before that attempt's result finds no outcome and
        // is only queued.
        outcome_.reset();
        restartAsked_ = true;
        cv_.notify_all();
      }
      if (outcome_) {
        known = outcome_;
      } else {
        waiters_.push_back(std::move(done));
      }
    }
  }
  // done was moved away only when known stayed empty, so it is still callable here.
  if (known) done(*known);
}

void RuntimeSupervisor::stop() {
  std::vector<ConnectionCallback> waiters;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    waiters.swap(waiters_);
    cv_.notify_all();
    if (child_ && child_->sidecar) {
      // The signal goes out before the reset, which destroys the object that sends it. Child
      // itself stays, so waitStopped() can still use its pid.
      if (!child_->exit && !child_->sidecar->signalGroup(SIGTERM)) child_->sidecar->kill();
      child_->sidecar.reset();
    }
  }
  for (auto& done : waiters) done(Error("Velmo 正在退出"));
}

// The limit covers only the first wait. With 5 s the call may take about 9 s: up to 2 s more for
// the lock after the kill, and 2 s for the reported end.
bool RuntimeSupervisor::waitStopped(std::chrono::milliseconds limit) {
  const std::string lockPath = base::joinPath(dataDir_, base::kRuntimeLockFile);
  auto free = base::FileLock::lockWithin(lockPath, limit);
  if (!free || !free->has_value()) {
    std::lock_guard lock(mu_);
    // stop() has already dropped the sidecar, so the signal goes by pid. The minus sign addresses
    // the whole process group, which the runtime leads.
    if (child_ && !child_->exit) ::kill(-child_->pid, SIGKILL);
  }
  if (!free || !free->has_value()) free = base::FileLock::lockWithin(lockPath, std::chrono::seconds(2));
  // The directory is free once the process has ended; its end is also in
  // the log before anything that follows (the app started anew).
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !child_ || child_->exit.has_value(); });
  return free && free->has_value();
}

pid_t RuntimeSupervisor::runtimePid() const {
  std::lock_guard lock(mu_);
  return child_ && !child_->exit ? child_->pid : 0;
}

}  // namespace velmo::shell
