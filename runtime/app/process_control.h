// Process-level pieces of the runtime's entry: process-group leadership, the
// run context that SIGINT and SIGTERM cancel, and the watches for the parent
// process going away. Used once, by main.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmo::app {

// Makes the process the leader of a new process group, so that a signal to
// the group also reaches the engine child. A failure is ignored.
void initProcessGroup();

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE
// instead of ending the process (a crashed helper process must not take the
// runtime down). An empty handler rather than SIG_IGN, so that programs the
// runtime starts get the default behaviour back on exec.
void ignoreBrokenPipes();

// A context cancelled by SIGINT or SIGTERM. stop() cancels it and gives both
// signals back their default effect; it is idempotent and thread-safe. Only
// one SignalContext may exist at a time.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::ContextPtr& context() const { return context_; }
  void stop();

 private:
  base::ContextPtr context_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::thread watcher_;
};

// Every `interval`, compares the parent process ID with `ppid`; when it
// differs (the parent ended and the process was re-parented), calls `stop`
// once and ends. Also ends, without calling `stop`, when `ctx` ends. Watches
// nothing when `ppid` is below 2. Join the returned thread (it may be empty).
std::thread watchParent(base::ContextPtr ctx, pid_t ppid, std::function<void()> stop,
                        std::chrono::milliseconds interval = std::chrono::seconds(1));

// Reads (and drops) what arrives on `fd` until its end or a read error, then
// calls `stop` once and ends. Also ends, without calling `stop`, when `ctx`
// ends. For a pipe whose other end only the parent holds: its end means the
// parent is gone, however it ended, even before the runtime could look at
// its parent process ID. Join the returned thread.
std::thread watchInput(base::ContextPtr ctx, int fd, std::function<void()> stop);

}  // namespace velmo::app
