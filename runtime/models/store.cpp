#include "models/store.h"

#include <algorithm>

#include "base/files.h"

namespace velmo::models {

namespace {

base::HttpClientOptions downloadClientOptions() {
  base::HttpClientOptions options;
  options.connectTimeout = std::chrono::seconds(15);
  options.responseHeaderTimeout = std::chrono::seconds(30);
  options.maxConnectionsPerHost = 8;
  options.maxIdleConnections = 8;
  options.idleConnectionTimeout = std::chrono::seconds(90);
  return options;
}

}  // namespace

std::chrono::milliseconds downloadRetryDelay(int attempt) {
  int shift = std::clamp(attempt - 1, 0, 3);
  return std::chrono::milliseconds(1000 << shift);
}

base::Result<std::shared_ptr<Store>> Store::New(std::string dir) {
  if (auto made = base::ensureDir(dir); !made) return made.error();
  return std::shared_ptr<Store>(new Store(std::move(dir)));
}

Store::Store(std::string dir)
    : dir_(std::move(dir)), client_(downloadClientOptions()), retryDelay_(downloadRetryDelay) {}

}  // namespace velmo::models
