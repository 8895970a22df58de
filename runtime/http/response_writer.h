// How a handler responds. The usual order: set headers, writeHeader(status),
// write() body bytes, optionally flush() to push what is written so far to the
// client at once (each NDJSON line of a stream is flushed).
//
// Responses that are never flushed and end small go out with Content-Length;
// a flushed response without a Content-Length header is sent chunked. A handler
// that knows its length may set Content-Length itself (file responses).
//
// Write failures (the client went away, the server was forced down) come back
// as error values and never throw; a handler may keep going after one, every
// later write fails harmlessly. A ResponseWriter belongs to the one thread
// running its handler, except abandon(), which any thread may call.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace velmo::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's headers; changes after writeHeader() have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, calling writeHeader(200) first if needed.
  virtual base::Result<void> write(std::string_view data) = 0;
  // Sends everything written so far to the client now.
  virtual base::Result<void> flush() = 0;
  // Gives up on the client: its connection is closed at once, a write that
  // waits for it returns, and every later write fails. Thread-safe.
  virtual void abandon() = 0;
};

}  // namespace velmo::http
