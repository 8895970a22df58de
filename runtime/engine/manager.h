// The inference engine manager: owns the one llama-server child process, its
// socket and its log, and streams completions from it. Created once by the
// runtime's entry and shared by all request handlers.
//
// The child listens on a UNIX socket in a private folder of the data
// directory (see EngineSocket), never on a network port: no other user, local
// program or web page can reach it. The socket is removed whenever a child
// has ended.
//
// The child keeps one prompt in its one slot (--parallel 1, no RAM cache).
// Every use of it waits its turn in one line (EngineQueue): an answer, the
// save of a chat's prompt state and the restore of another never overlap,
// and a question for other engine arguments waits for a running answer
// instead of restarting the engine under it. PromptSlot moves chats in and
// out of the slot through state files (PromptStates); a changed chat is
// saved once the engine has been idle a while, and before the engine stops.
//
// Which devices a child uses follows the device preference (settings) and
// the engine's own device listing, kept per engine file (manager_devices.cpp).
//
// Locking: mu_ guards the process fields (socket_ to engineBuild_) and is
// held for a whole ensureLoaded (loading, which gives up after 120 s without
// progress, plus up to 4 s of stopping an old child and the save before it),
// for status and for close,
// so a health request waits while a model loads. The completion request
// itself runs without mu_, holding the queue's turn. Lock order: the turn,
// then mu_; keeperMu_ is never held with either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/process.h"
#include "engine/chat_request.h"
#include "engine/completion_stream.h"
#include "engine/device_plan.h"
#include "engine/engine_queue.h"
#include "engine/engine_socket.h"
#include "engine/prompt_slot.h"
#include "engine/prompt_states.h"

namespace velmo::engine {

struct EngineStatus {
  bool available = false;
  std::string message;
  std::string activeModel;
  // The device the engine uses with the current preference: the GPU's name,
  // or "CPU"; empty when the engine is not available or is still listing
  // its devices.
  std::string device;
  int64_t deviceMemoryMib = 0;  // the GPU's memory; 0 for the CPU
};

// How long the manager waits for things. The defaults are the product's; tests
// shorten them.
struct EngineTimings {
  std::chrono::milliseconds readyPoll{350};
  // A load gives up this long after its last progress (the engine's log
  // growing), and in any case after loadCeiling.
  std::chrono::milliseconds readyTimeout{120'000};
  std::chrono::milliseconds loadCeiling{600'000};
  std::chrono::milliseconds listDevicesTimeout{15'000};
  std::chrono::milliseconds probeTimeout{500};
  std::chrono::milliseconds stopGrace{3'000};  // after SIGINT, before SIGKILL
  std::chrono::milliseconds killWait{1'000};   // after SIGKILL, before giving up
  // After a completion broke off: how long to wait for the child's exit to
  // tell a crash from a lost connection.
  std::chrono::milliseconds crashNotice{1'000};
};

// One started child, as a completion sees it: it may outlive the manager's
// record of it, so that a failed completion can still learn how it ended.
struct EngineChild {
  std::shared_ptr<base::Process> process;
  std::atomic<bool> replaced{false};  // stopped by the manager to start another
};

// Where a ready child listens, and which child that is.
struct EngineEndpoint {
  std::string socketPath;
  std::shared_ptr<EngineChild> child;
};

class Manager {
 public:
  // Never fails. An empty `bin` is looked up as "llama-server" on PATH.
  // `home` is the data directory: engine.log goes to its "logs" folder, the
  // socket to its "engine" folder, prompt states to "prompt-cache".
  static std::shared_ptr<Manager> create(std::string bin, std::string home);
  static std::shared_ptr<Manager> create(std::string bin, std::string home, EngineTimings timings,
                                      PromptStatePolicy policy = {});
  ~Manager();

  // `bin` is set and names an existing file. Takes no lock.
  bool available() const;
  EngineStatus status();
  // Saves a changed chat's prompt state (within the policy's limit), then
  // stops a running child (SIGINT, SIGKILL after 3 s); always succeeds.
  base::Result<void> close();
  // Applies from the next ensureLoaded, which restarts a child started with
  // the other preference. Takes no lock of the manager's; starts listing the
  // engine's devices in the background unless they are kept already.
  void setDevicePreference(DevicePreference preference);

  // Streams one answer: waits for the engine's turn (see ChatRequest::queue),
  // makes sure the engine runs with the request's model, projector and
  // context length, brings the chat's prompt into the slot, posts the
  // conversation and hands every piece of output to `onDelta`. Ending `ctx`
  // aborts the wait, the engine start, the request and the stream; the
  // context's error is returned then.
  base::Result<void> chat(const base::Context& ctx, const ChatRequest& request, const DeltaSink& onDelta);

  // The chat is deleted: its prompt states go, and none is kept from now on.
  void forgetChat(const std::string& chatId);
  // The model is removed: its prompt states go.
  void forgetModel(const std::string& modelSha256);

  // Makes sure a ready child runs for exactly these arguments, reusing the
  // running one when nothing changed, and returns where it listens. Before
  // it stops a child for other arguments, it saves the chat in the slot.
  // Chat calls it with the queue's turn; takes mu_.
  base::Result<EngineEndpoint> ensureLoaded(const base::Context& ctx, const std::string& modelId,
                                            const std::string& modelPath, const std::string& visionPath,
                                            int contextLength, const std::string& modelIdentity = "");
  // One readiness probe of the current child: GET /health answered 200
  // within the probe time-out. Takes mu_.
  bool healthy();

  const std::string& bin() const { return bin_; }
  // Full path of engine.log, which every message about a failure names.
  const std::string& logPath() const { return logPath_; }
  // The current child's socket; "" when there is none. For tests and benchmarks.
  std::string socketPath();
  // The running (or starting) child's process id, 0 when none. For tests.
  pid_t childPid();

 private:
  Manager(std::string bin, std::string home, EngineTimings timings, PromptStatePolicy policy);
  base::Result<void> startLocked(const std::string& modelId, const std::string& modelPath,
                                 const std::string& visionPath, int contextLength, const std::string& modelIdentity,
                                 DevicePreference preference);
  // Posts the completion to a ready child and streams it to `onDelta`.
  base::Result<void> streamCompletion(const base::Context& ctx, const EngineEndpoint& engine, std::string body,
                                      const std::string& modelId, const DeltaSink& onDelta,
                                      std::optional<SlotTimings>& timings);
  PromptIdentity identityLocked(const std::string& modelIdentity) const;
  PromptIdentity identity(const std::string& modelIdentity);
  std::optional<EngineEndpoint> endpointLocked() const;
  // Saves the slot's chat when it changed and the engine has been idle for
  // the policy's while; run by keeper_ every few hundred milliseconds.
  void saveWhenIdle();
  void startKeeper();
  void stopKeeper();
  base::Result<void> waitReadyLocked(const base::Context& ctx);
  // The length of engine.log, which the child writes to; -1 when unknown.
  int64_t logSizeLocked() const;
  // Ending `ctx` (when given) ends the probe early.
  bool healthyLocked(const base::Context* ctx) const;
  // Forgets a child that has exited and removes its socket.
  void forgetExitedLocked();
  // What the current child has written into engine.log so far (its last 64 KiB).
  std::string childLogLocked() const;
  // Why a completion from `child` broke off without a word from the engine.
  base::Error cutOffReason(const EngineChild& child) const;
  // The devices a child started now would use (lists them on first use).
  DevicePlan devicePlan(DevicePreference preference);
  // Lists the devices on a thread of the manager's, once, so that the first
  // load and health need not wait for it. No-op for CPU only.
  void listDevicesInBackground();
  // The device part of status(), from a kept listing only: never waits.
  EngineStatus deviceStatus();
  void stopLocked();
  void clearProcessLocked();

  std::mutex mu_;
  const std::string bin_;
  const std::string home_;
  const std::string logDir_;
  const std::string logPath_;
  std::optional<EngineSocket> socket_;   // guarded by mu_; prepared by the first start
  std::shared_ptr<EngineChild> child_;   // guarded by mu_; its process delivers the exit result
  int logFd_ = -1;                       // guarded by mu_
  off_t logStart_ = 0;                   // guarded by mu_; where the child's output begins in engine.log
  std::string activeModel_;              // guarded by mu_
  std::string activeVision_;             // guarded by mu_
  int activeContextLength_ = 0;          // guarded by mu_
  std::string activeIdentity_;           // guarded by mu_
  DevicePreference activeDevicePreference_ = DevicePreference::Automatic;  // guarded by mu_
  std::string engineBuild_;              // guarded by mu_; known from the first start on
  const std::string kvType_;
  const EngineTimings timings_;
  const PromptStatePolicy policy_;
  std::atomic<DevicePreference> devicePreference_{DevicePreference::Automatic};
  DeviceCache devices_;
  // Probes, completions and slot actions; no time-out of its own. Safe for many threads.
  mutable base::HttpClient client_;
  EngineQueue queue_;
  PromptStates states_;
  PromptSlot slot_;

  std::mutex keeperMu_;
  std::condition_variable keeperWake_;
  bool keeperStop_ = false;  // guarded by keeperMu_
  std::thread keeper_;       // guarded by keeperMu_; started by the first answer

  std::mutex listingMu_;        // guards deviceListing_
  std::jthread deviceListing_;  // last member: stopped and joined before the others go
};

}  // namespace velmo::engine
