// The inference engine manager: owns the one llama-server child process, its
// port and its log. Shared by all request handlers; mu_ guards the process
// fields and is held for a whole engine start, so Status() waits while a
// model loads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace velmo::engine {

struct EngineStatus {
  bool available = false;
  std::string message;
  std::string activeModel;
};

inline constexpr int kFallbackEnginePort = 11589;

class Manager {
 public:
  // Never fails. An empty `bin` is looked up as "llama-server" on PATH.
  static std::shared_ptr<Manager> New(std::string bin, std::string logDir);

  // `bin` is set and names an existing file. Takes no lock.
  bool Available() const;
  EngineStatus Status();
  // Stops a running child (SIGINT, SIGKILL after 3 s); always succeeds.
  base::Result<void> Close();

  const std::string& bin() const { return bin_; }
  int port() const { return port_; }
  const std::string& baseURL() const { return baseURL_; }

 private:
  Manager(std::string bin, std::string logDir, int port);
  void stopLocked();
  void clearProcessLocked();

  std::mutex mu_;
  const std::string bin_;
  const std::string logDir_;
  std::string activeModel_;  // guarded by mu_
  const int port_;
  const std::string baseURL_;
};

// Opens a listener on 127.0.0.1:0 to learn a free port; 11589 when that fails.
int availableLocalPort();

}  // namespace velmo::engine
