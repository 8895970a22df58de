// The shell's side of velmo-runtime: keeps one runtime running for the app's
// life, relays its output, hands its address and token to the interface, and
// stops it (its whole process group) when the app exits.
//
// Each start: wait until no runtime holds the data directory, bind a
// listening socket on 127.0.0.1 port 0 and hand it to the child (nobody can
// take the port first: it is bound before the child exists, and its number
// is on no command line), make a fresh token, spawn, then ask GET /v1/health
// with the token. Only a runtime that answered is given to the interface.
//
// A runtime that ends without being asked to is started again after a short
// wait; after kMaxStartsPerWindow starts within kStartWindow the supervisor
// gives up and answers every connection request with the reason, until one
// asks to start again (the interface's "重试").
//
// Threads: one supervisor thread does every start and wait; it ends on stop()
// and is joined by the destructor. Each runtime's relay thread (sidecar.h)
// reports its lines and its end into the state under mu_. Callers only queue
// requests and read the state under mu_, which is never held while waiting
// for the child or the network. whenReady's callback runs on the supervisor
// thread, or on the caller's when the outcome is already known or stop() ran.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "lib/supervision/sidecar.h"

namespace velmo::shell {

// What runtime_connection answers: {"base_url", "token"}.
struct RuntimeConnection {
  std::string baseUrl;  // "http://127.0.0.1:<port>", no trailing slash
  std::string token;

  base::OrderedJson toJson() const;
};

// Where the runtime and its data are; the defaults are the app's own paths,
// tests point them elsewhere.
struct RuntimeLaunch {
  std::function<base::Result<std::string>()> dataDir;
  std::function<base::Result<std::string>()> executableDir;
  std::function<base::Result<std::string>()> resourceDir;
  // Added after the runtime's own variables (the development origin).
  std::vector<std::pair<std::string, std::string>> extraEnv;

  static RuntimeLaunch forThisApp();
};

struct SupervisorTimings {
  // The wait before the n-th start within the window (the last one repeats);
  // the first start of all does not wait.
  std::vector<std::chrono::milliseconds> restartDelays{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                       std::chrono::seconds(2), std::chrono::seconds(4)};
  std::chrono::milliseconds startWindow{std::chrono::minutes(1)};
  int maxStartsPerWindow = 5;
  // How long a runtime may take to answer its first health probe (it loads
  // its chats first), and how long a start waits for the data directory.
  std::chrono::milliseconds readyLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds dataDirWait{std::chrono::seconds(20)};
};

class RuntimeSupervisor {
 public:
  using ConnectionCallback = std::function<void(base::Result<RuntimeConnection>)>;

  // Resolves the data directory (created 0700, see prepareAppDataDir) and the
  // program, then starts the first runtime in the background. Fails only
  // when there is nothing a retry could change.
  static base::Result<std::shared_ptr<RuntimeSupervisor>> start(const RuntimeLaunch& launch,
                                                                SupervisorTimings timings = {});
  ~RuntimeSupervisor();
  RuntimeSupervisor(const RuntimeSupervisor&) = delete;
  RuntimeSupervisor& operator=(const RuntimeSupervisor&) = delete;

  // Calls `done`, on any thread, with the connection of a runtime that has
  // answered its health probe, as soon as there is one; or with the reason
  // when the supervisor gave up (or was stopped). `startAgain` makes a
  // supervisor that gave up try again first.
  void whenReady(ConnectionCallback done, bool startAgain = false);

  // SIGTERM to the runtime's process group (a kill of the runtime alone when
  // the group cannot be signalled); no further start. Does not wait; safe to
  // call again.
  void stop();
  // After stop(): waits up to `limit` for the runtime to let go of the data
  // directory, kills its group if it has not, and waits a moment more; then
  // for the relay to have reported its end. True once the directory is free.
  bool waitStopped(std::chrono::milliseconds limit);

  // The running runtime's process id, 0 when none runs. Tests.
  pid_t runtimePid() const;

 private:
  struct Child;
  RuntimeSupervisor(std::string dataDir, SidecarCommand command, SupervisorTimings timings);

  void loop();
  // One start up to the runtime's first answer; the reason when it failed.
  base::Result<RuntimeConnection> startOnce();
  // Waits for the running child's end or stop(); the reason it ended.
  std::optional<std::string> waitForEnd();
  void answerWaiters(const base::Result<RuntimeConnection>& outcome);
  bool pauseBeforeStart(std::chrono::milliseconds delay);

  const std::string dataDir_;
  const SidecarCommand command_;  // without the token and the socket, added per start
  const SupervisorTimings timings_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                              // guarded by mu_
  bool restartAsked_ = false;                          // guarded by mu_
  std::optional<base::Result<RuntimeConnection>> outcome_;  // guarded by mu_; none while starting
  std::vector<ConnectionCallback> waiters_;            // guarded by mu_
  std::shared_ptr<Child> child_;                       // guarded by mu_
  std::deque<std::chrono::steady_clock::time_point> starts_;  // supervisor thread only
  std::thread thread_;
};

// "vm_" and the 32 bytes as 64 lowercase hex digits.
std::string tokenFromBytes(const std::array<uint8_t, 32>& bytes);
base::Result<std::string> makeToken();

// The relay's line for one runtime output line: "[velmo-runtime] " and the
// line, invalid UTF-8 replaced.
std::string relayLine(std::string_view line);
std::string terminationLine(const SidecarExit& exit);

// The user's words for why a runtime ended: its last message when it had
// one ("[runtime] " and the time taken off), else the exit status.
std::string exitReason(const SidecarExit& exit, std::string_view lastErrorLine);

}  // namespace velmo::shell
