// The ResponseWriter of one request on a real connection. Internal to the
// HTTP server; used by the one thread serving that connection.
//
// Unflushed body bytes wait in a buffer so that a small response leaves in one
// send with Content-Length. flush(), or a buffer past 64 KiB, sends the head
// and switches to streaming: chunked, or raw when the handler declared a
// Content-Length. After a failed send every later write fails at once and the
// request's Context is cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "http/response_writer.h"

namespace velmo::http {

struct ResponseShape {
  bool head = false;       // HEAD request: the body is counted, never sent
  bool http10 = false;     // the client speaks HTTP/1.0: no chunked encoding
  bool keepAlive = true;   // the client wants the connection kept
};

class ConnectionWriter : public ResponseWriter {
 public:
  ConnectionWriter(int fd, ResponseShape shape, base::ContextPtr context);

  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  base::Result<void> write(std::string_view data) override;
  base::Result<void> flush() override;
  void abandon() override;

  // Completes the response after the handler has returned.
  void finish();
  // Sends "100 Continue" unless the response has begun; false if it had.
  bool sendContinue();
  // The connection must close after this response.
  void closeAfter() { closeAfter_ = true; }
  bool keepAlive() const { return !closeAfter_ && !failed_; }
  bool headSent() const { return headSent_; }

 private:
  bool bodyAllowed() const;
  std::string headText(std::optional<uint64_t> contentLength);
  base::Result<void> commitHead(bool streaming);
  base::Result<void> sendBody(std::string_view data);
  base::Result<void> send(std::string_view a, std::string_view b = {}, std::string_view c = {});

  const int fd_;
  const ResponseShape shape_;
  const base::ContextPtr context_;
  Headers pending_;
  Headers sent_;
  std::optional<int> status_;
  std::optional<uint64_t> declaredLength_;
  std::string buffer_;
  uint64_t written_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace velmo::http
