// A ResponseWriter that keeps the response in memory, for handler tests: the
// status, the headers as they were when the status was written, the body, and
// how often the handler flushed. failWritesAfter() makes writes fail the way
// they do once a client has gone away.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "http/response_writer.h"

namespace velmo::http {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  base::Result<void> write(std::string_view data) override;
  base::Result<void> flush() override;
  // Later writes fail as they do for a dropped client.
  void abandon() override { abandoned_ = true; }

  // From now on, write() and flush() fail once `bytes` more body bytes have
  // been accepted.
  void failWritesAfter(size_t bytes) { failAfter_ = body_.size() + bytes; }

  int status() const { return status_.value_or(200); }
  bool headerWritten() const { return status_.has_value(); }
  const Headers& headers() const { return status_ ? sent_ : pending_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // The body as written at each flush, to check what a client saw when.
  const std::string& bodyAtLastFlush() const { return flushedBody_; }

 private:
  Headers pending_;
  Headers sent_;
  std::optional<int> status_;
  std::string body_;
  std::string flushedBody_;
  int flushes_ = 0;
  std::optional<size_t> failAfter_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace velmo::http
