// The real velmo-runtime for black-box tests: a free loopback port, a
// temporary data directory (unless given) and a wait until /v1/health answers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmo::testing {

struct RuntimeOptions {
  std::string home;  // empty: a fresh temporary directory
  std::string token;
  std::string llamaServer;  // passed as -llama-server when set
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> extraArgs;
  int maxOpenFiles = 0;  // > 0: the runtime's descriptor limit (ulimit -n)
};

class RuntimeProcess {
 public:
  explicit RuntimeProcess(RuntimeOptions options = {});

  // Waits until GET /v1/health answers 200; false after `seconds`.
  bool waitReady(int seconds = 10);

  const std::string& home() const { return home_; }
  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<TempDir> tempHome_;
  std::string home_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velmo::testing
