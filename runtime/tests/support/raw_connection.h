// A plain TCP connection to a loopback server, for tests that need control a
// library client does not give: exact request bytes, half-sent bodies,
// pipelining, hanging up mid-answer, and reading the answer as it arrives.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace velmo::testing {

struct RawResponse {
  int status = 0;
  std::string head;                           // status line and headers as received
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;                           // de-chunked when chunked
  bool chunked = false;
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  void close();

  // Reads one whole answer (by Content-Length, chunked framing, or until the
  // server closes); nullopt when it does not arrive within `limit`. An answer
  // to a HEAD request has no body: pass head = true.
  std::optional<RawResponse> readResponse(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                          bool head = false);
  // Reads until the received bytes contain `text`; false after `limit`.
  bool readUntil(const std::string& text, std::chrono::milliseconds limit);
  // True when the server closes the connection within `limit` (bytes that
  // arrive meanwhile are kept in received()).
  bool closedByPeer(std::chrono::milliseconds limit);

  const std::string& received() const { return buffer_; }

 private:
  // Reads more bytes; false at the end of the stream or of the time limit.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace velmo::testing
