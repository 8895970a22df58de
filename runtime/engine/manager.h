// The inference engine manager: owns the one llama-server child process, its
// port and its log, and streams completions from it. Created once by the
// runtime's entry and shared by all request handlers.
//
// Any local program may bind a loopback port, so a port is trusted only while
// the child that was started on it runs: every start picks a fresh free port,
// and a child that has exited is forgotten before anything else talks to its
// port.
//
// Which devices a child uses follows the device preference (settings) and
// the engine's own device listing, kept per engine file (manager_devices.cpp).
//
// Locking: mu_ guards the process fields (cmd_ to activeDevicePreference_)
// and is held for a whole ensureLoaded (loading, which gives up after 120 s
// without progress, plus up to 4 s of stopping an old child), for Status and
// for Close, so a health request waits while a model loads. The completion request itself runs without mu_, so
// several Chat calls may stream at once; a call for other engine arguments
// restarts the child and so breaks the others' streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/process.h"
#include "engine/chat_request.h"
#include "engine/device_plan.h"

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

inline constexpr int kFallbackEnginePort = 11589;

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
};

class Manager {
 public:
  // Never fails. An empty `bin` is looked up as "llama-server" on PATH.
  static std::shared_ptr<Manager> New(std::string bin, std::string logDir);
  static std::shared_ptr<Manager> New(std::string bin, std::string logDir, EngineTimings timings);
  ~Manager();

  // `bin` is set and names an existing file. Takes no lock.
  bool Available() const;
  EngineStatus Status();
  // Stops a running child (SIGINT, SIGKILL after 3 s); always succeeds.
  base::Result<void> Close();
  // Applies from the next ensureLoaded, which restarts a child started with
  // the other preference. Takes no lock of the manager's; starts listing the
  // engine's devices in the background unless they are kept already.
  void setDevicePreference(DevicePreference preference);

  // Streams one answer: makes sure the engine runs with the request's model,
  // projector and context length, posts the conversation and hands every
  // piece of output to `onDelta`. Ending `ctx` aborts the engine wait, the
  // request and the stream; the context's error is returned then.
  base::Result<void> Chat(const base::Context& ctx, const ChatRequest& request, const DeltaSink& onDelta);

  // Makes sure a ready child runs for exactly these arguments, reusing the
  // running one when nothing changed, and returns its base URL
  // ("http://127.0.0.1:<port>"). Chat calls it; takes mu_.
  base::Result<std::string> ensureLoaded(const base::Context& ctx, const std::string& modelID,
                                         const std::string& modelPath, const std::string& visionPath,
                                         int contextLength);
  // One readiness probe of the current child: GET /health answered 200
  // within the probe time-out. Takes mu_.
  bool healthy();

  const std::string& bin() const { return bin_; }
  // The current child's port and base URL; 0 and "" when there is none.
  // For tests and benchmarks.
  int port();
  std::string baseURL();
  // The running (or starting) child's process id, 0 when none. For tests.
  pid_t childPid();

 private:
  Manager(std::string bin, std::string logDir, EngineTimings timings);
  base::Result<void> startLocked(const std::string& modelID, const std::string& modelPath,
                                 const std::string& visionPath, int contextLength, DevicePreference preference);
  base::Result<void> waitReadyLocked(const base::Context& ctx);
  // The length of engine.log, which the child writes to; -1 when unknown.
  int64_t logSizeLocked() const;
  // Ending `ctx` (when given) ends the probe early.
  bool healthyLocked(const base::Context* ctx) const;
  // Forgets a child that has exited, so that its port is never used again.
  void forgetExitedLocked();
  // Takes mu_, giving up with the context's error when `ctx` ends first, so
  // a question stopped while another model loads does not wait for it.
  base::Result<void> lockUnlessEnded(const base::Context& ctx);
  // The devices a child started now would use (lists them on first use).
  DevicePlan devicePlan(DevicePreference preference);
  // Lists the devices on a thread of the manager's, once, so that the first
  // load and health need not wait for it. No-op for CPU only.
  void listDevicesInBackground();
  // The device part of Status(), from a kept listing only: never waits.
  EngineStatus deviceStatus();
  void stopLocked();
  void clearProcessLocked();

  std::mutex mu_;
  const std::string bin_;
  const std::string logDir_;
  std::unique_ptr<base::Process> cmd_;  // guarded by mu_; also delivers the exit result
  int logFd_ = -1;                      // guarded by mu_
  std::string activeModel_;             // guarded by mu_
  std::string activeVision_;            // guarded by mu_
  int activeContextLength_ = 0;         // guarded by mu_
  DevicePreference activeDevicePreference_ = DevicePreference::Automatic;  // guarded by mu_
  int port_ = 0;                        // guarded by mu_; the child's, chosen at its start
  std::string baseURL_;                 // guarded by mu_
  const EngineTimings timings_;
  std::atomic<DevicePreference> devicePreference_{DevicePreference::Automatic};
  DeviceCache devices_;
  // Probes and completions; no time-out of its own. Safe for many threads.
  mutable base::HttpClient client_;
  std::mutex listingMu_;        // guards deviceListing_
  std::jthread deviceListing_;  // last member: stopped and joined before the others go
};

// Opens a listener on 127.0.0.1:0 to learn a free port; 11589 when that fails.
int availableLocalPort();

}  // namespace velmo::engine
