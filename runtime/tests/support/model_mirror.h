// The model mirror test double (tools/model-mirror) for tests: started on a
// free port over a temporary root, with helpers to place files, change its
// faults between requests and read what it served.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmo::testing {

class ModelMirror {
 public:
  // `flags` are passed on to the mirror (its fault flags).
  explicit ModelMirror(std::vector<std::string> flags = {});

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_.path(); }

  // Stores `content` at <root>/<relativePath>, creating folders.
  void putFile(const std::string& relativePath, const std::string& content) const;

  // POST /_control with a JSON object; fails the test on a refusal.
  void control(const nlohmann::json& request) const;
  // GET /_stats.
  nlohmann::json stats() const;
  // Body bytes sent for the requests made since the last reset of the
  // statistics (a connection cut earlier may still be counting elsewhere).
  int64_t bytesSent() const;
  std::vector<std::string> rangesRequested() const;

 private:
  TempDir root_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// `size` deterministic pseudo-random bytes (the same for the same seed).
std::string randomBytes(size_t size, uint32_t seed = 1);

// SHA-256 of `data` in lower-case hex.
std::string sha256Hex(const std::string& data);

}  // namespace velmo::testing
