// A ResponseWriter standing for a client that takes nothing until the test
// releases it, for tests of what a slow reader may and may not hold up.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/response_writer.h"

namespace velmo::testing {

// A client that takes nothing until it is released: every write waits, as a
// write to a full socket does, and returns with a failure once the writer
// abandons the client.
class StalledClient : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  base::Result<void> write(std::string_view data) override {
    std::unique_lock lock(mu_);
    ++writesStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || abandoned_; });
    if (abandoned_) return base::Error("write: broken pipe", base::ErrorKind::Network);
    taken_.emplace_back(data);
    return {};
  }
  base::Result<void> flush() override { return {}; }
  void abandon() override {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    changed_.notify_all();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void waitForWrites(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return writesStarted_ >= count; });
  }
  bool abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  http::Headers headers_;
  std::mutex mu_;
  std::condition_variable changed_;
  int writesStarted_ = 0;
  bool released_ = false;
  bool abandoned_ = false;
  std::vector<std::string> taken_;
};

}  // namespace velmo::testing
