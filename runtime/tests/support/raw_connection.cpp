/*
 * Reads and writes a loopback socket directly and parses HTTP answers by hand. All incoming bytes
 * pass through fill(), which appends them to buffer_; the reading methods search that buffer and
 * call fill() until they have enough or the deadline passes. Only readResponse removes bytes, one
 * answer at a time, so what follows an answer stays for the next call. eof_ records that the
 * peer's side has ended and tells this apart from a timeout.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.h"

namespace velmo::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// A failed connect closes the socket again, so connected() is how a test learns of it.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless: without it the destructor could close a descriptor number
  // that has since been given to something else.
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Also keeps a negative value from poll, which would take it as "wait without limit".
  if (left <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // An error such as a connection reset counts as the end of the stream too.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Removes nothing from the buffer, so readResponse can still parse the same bytes afterwards.
bool RawConnection::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (buffer_.find(text) == std::string::npos) {
    if (!fill(deadline)) return buffer_.find(text) != std::string::npos;
  }
  return true;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!eof_) {
    // A false from fill() with eof_ now set is the awaited close; without eof_ the time ran out or
    // this side had closed the socket.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

// On nullopt the buffer keeps all that has arrived, so a later call starts again at the same
// answer. One deadline covers head and body together.
std::optional<RawResponse> RawConnection::readResponse(std::chrono::milliseconds limit, bool head) {
  auto deadline = Clock::now() + limit;
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  size_t headEnd = buffer_.find("\r\n\r\n") + 4;
  RawResponse response;
  response.head = buffer_.substr(0, headEnd);
  // The status follows the 9 characters of "HTTP/1.1 "; with its three digits that makes 12.
  if (response.head.size() >= 12) response.status = std::atoi(response.head.c_str() + 9);
  size_t lineStart = response.head.find("\r\n") + 2;
  // Stops at the empty line that ends the head. With "HTTP/1.1 200 OK", "A: b" and the empty line,
  // headEnd is 25: the header starts at 17, and the next start, 23, ends the loop.
  while (lineStart < headEnd - 2) {
    size_t lineEnd = response.head.find("\r\n", lineStart);
    std::string line = response.head.substr(lineStart, lineEnd - lineStart);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers[base::lowerAscii(line.substr(0, colon))] = value;
    }
    lineStart = lineEnd + 2;
  }
  // An interim 1xx answer is returned as an answer of its own; the final one needs another call.
  bool noBody = head || response.status == 204 || response.status == 304 || response.status < 200;
  size_t pos = headEnd;
  if (noBody) {
    buffer_.erase(0, pos);
    return response;
  }
  // Chunked framing is checked first and wins over a Content-Length.
  if (base::lowerAscii(response.headers["transfer-encoding"]) == "chunked") {
    response.chunked = true;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n", pos)) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      size_t size = std::stoul(buffer_.substr(pos, lineEnd - pos), nullptr, 16);
      // Needs the size line, the data and the line break after it. For "5", a line break and
      // "hello" at position 0, lineEnd is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there, and the
      // next chunk starts at 10.
      while (buffer_.size() < lineEnd + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      response.body += buffer_.substr(lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (response.headers.count("content-length")) {
    size_t length = std::stoul(response.headers["content-length"]);
    while (buffer_.size() < headEnd + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(headEnd, length);
    pos = headEnd + length;
  } else {
    while (fill(deadline)) {
    }
    // Without a length only the peer's close marks the end of the body, so running out of time
    // means that it may be incomplete.
    if (!eof_) return std::nullopt;
    response.body = buffer_.substr(headEnd);
    pos = buffer_.size();
  }
  buffer_.erase(0, pos);
  return response;
}

}  // namespace velmo::testing
