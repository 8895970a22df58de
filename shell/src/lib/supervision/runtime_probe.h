// The two network pieces of starting a runtime: the listening socket the
// shell binds for it, and the health probe that tells when it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::shell {

// A TCP socket listening on 127.0.0.1, on a port the system picked. Bound by
// the shell and handed to the runtime, so the port belongs to the runtime
// from before it runs: another program cannot bind it first.
class LoopbackListener {
 public:
  static base::Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Once the child has its copy: a runtime that ends then leaves nobody
  // listening, and connections are refused instead of waiting.
  void closeOurCopy();

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// GET /v1/health on 127.0.0.1:`port` with the token until it answers 200.
// A connection made while the runtime is still loading waits in the
// socket's queue. Fails with the status of any other answer, when
// `keepWaiting` turns false (checked every 100 ms), or at `deadline`.
base::Result<void> waitForHealth(uint16_t port, const std::string& token,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& keepWaiting);

}  // namespace velmo::shell
