// The model store: owns the models directory and the HTTP client that every
// download uses. mu_ serialises Pull, PullVision and Delete.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace velmo::models {

using RetryDelay = std::function<std::chrono::milliseconds(int attempt)>;

// 1 s × 2^(attempt − 1), at most 8 s.
std::chrono::milliseconds downloadRetryDelay(int attempt);

class Store {
 public:
  // Creates `dir` (0700) with its parents; the file-system error otherwise.
  static base::Result<std::shared_ptr<Store>> New(std::string dir);

  const std::string& dir() const { return dir_; }
  void setRetryDelay(RetryDelay delay) { retryDelay_ = std::move(delay); }

 private:
  explicit Store(std::string dir);

  const std::string dir_;
  base::HttpClient client_;
  RetryDelay retryDelay_;
  std::mutex mu_;
};

}  // namespace velmo::models
