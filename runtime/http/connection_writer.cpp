/*
 * Turns a handler's header, status and body calls into one HTTP response on the socket. The first
 * writeHeader(), write() or flush() fixes status and headers; body bytes then collect in buffer_
 * until commitHead() chooses the framing and sends the head, after which write() sends directly.
 * All output passes through send(), which records a failure in failed_. finish() must come last,
 * because it sends a head still unsent or the closing chunk and can still decide that the
 * connection closes.
 */
#include "http/connection_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/ascii.h"

namespace velmo::http {

namespace {

constexpr size_t kBufferLimit = 64 * 1024;

std::optional<uint64_t> parseLength(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits: "12a", "-1" and "" give nullopt, and the
  // response is then framed as if no length had been declared.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "Date: Thu, 17 Dec 2026 19:36:36 GMT", formatted once per second per thread.
std::string_view dateValue() {
  thread_local std::time_t cachedAt = 0;
  // The returned view points here, so it holds only until this thread's next call.
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedAt = now;
  }
  return text;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and are refused here too.
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

// A line break inside a value would let a value forge headers of its own.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!validFieldName(name)) return;
  out.append(name).append(": ");
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  out.append("\r\n");
}

// headText() works these out itself and skips the handler's copies, so none goes out twice or
// contradicts the real framing.
bool isFramingField(std::string_view name) {
  return base::equalIgnoringAsciiCase(name, "Content-Length") || base::equalIgnoringAsciiCase(name, "Transfer-Encoding") ||
         base::equalIgnoringAsciiCase(name, "Connection") || base::equalIgnoringAsciiCase(name, "Date");
}

}  // namespace

ConnectionWriter::ConnectionWriter(int fd, ResponseShape shape, base::ContextPtr context)
    : fd_(fd), shape_(shape), context_(std::move(context)), closeAfter_(!shape.keepAlive) {}

void ConnectionWriter::writeHeader(int status) {
  if (status_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  // A snapshot: later changes through header() no longer reach this response.
  sent_ = pending_;
  if (sent_.has("Content-Length")) {
    declaredLength_ = parseLength(sent_.get("Content-Length"));
  }
  if (base::equalIgnoringAsciiCase(sent_.get("Connection"), "close")) closeAfter_ = true;
}

bool ConnectionWriter::bodyAllowed() const {
  int status = status_.value_or(200);
  return !(status < 200 || status == 204 || status == 304);
}

base::Result<void> ConnectionWriter::write(std::string_view data) {
  if (failed_) return *failed_;
  writeHeader(200);
  if (data.empty()) return {};
  if (!bodyAllowed()) {
    return base::Error("http: request method or response status code does not allow body");
  }
  // Counted before the HEAD check, so that a HEAD handler writing 5 bytes still yields
  // "Content-Length: 5" from finish().
  written_ += data.size();
  if (declaredLength_ && written_ > *declaredLength_) {
    return base::Error("http: wrote more than the declared Content-Length");
  }
  if (shape_.head) return {};
  if (!headSent_) {
    buffer_.append(data);
    // Exactly 65536 bytes still wait for a possible Content-Length; one more commits the head as
    // streaming.
    if (buffer_.size() > kBufferLimit) return commitHead(true);
    return {};
  }
  return sendBody(data);
}

base::Result<void> ConnectionWriter::flush() {
  if (failed_) return *failed_;
  writeHeader(200);
  if (!headSent_) return commitHead(true);
  return {};
}

void ConnectionWriter::abandon() {
  // shutdown() rather than close(): the descriptor stays owned by the
  // connection's thread, whose next send fails and ends the connection.
  ::shutdown(fd_, SHUT_RDWR);
}

bool ConnectionWriter::sendContinue() {
  if (headSent_ || failed_) return false;
  return send("HTTP/1.1 100 Continue\r\n\r\n").ok();
}

std::string ConnectionWriter::headText(std::optional<uint64_t> contentLength) {
  int status = *status_;
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // An unknown code gets an empty reason, but the space after the code stays.
  if (reason != "<unknown-status>") head.append(reason.data(), reason.size());
  head.append("\r\n");
  bool typed = false;
  for (const auto& [name, value] : sent_.fields()) {
    if (isFramingField(name)) continue;
    if (base::equalIgnoringAsciiCase(name, "Content-Type")) typed = true;
    appendField(head, name, value);
  }
  // chunked_ covers a flush before the first byte, when written_ is still 0 but a body may follow.
  if (!typed && bodyAllowed() && (written_ > 0 || chunked_)) {
    appendField(head, "Content-Type", "text/plain; charset=utf-8");
  }
  appendField(head, "Date", dateValue());
  if (contentLength) appendField(head, "Content-Length", std::to_string(*contentLength));
  if (chunked_) appendField(head, "Transfer-Encoding", "chunked");
  if (closeAfter_) {
    appendField(head, "Connection", "close");
  } else if (shape_.http10) {
    appendField(head, "Connection", "keep-alive");
  }
  head.append("\r\n");
  return head;
}

// `streaming` means that more body may follow, so written_ is not yet the final length; only
// finish() passes false.
base::Result<void> ConnectionWriter::commitHead(bool streaming) {
  std::optional<uint64_t> length;
  if (!bodyAllowed()) {
    // no body, no length
  } else if (declaredLength_) {
    length = declaredLength_;
  } else if (!streaming) {
    // A HEAD handler that wrote nothing gets no length: 0 could contradict what a GET would
    // return.
    if (!shape_.head || written_ > 0) length = written_;
  } else if (shape_.head) {
    // a HEAD response that streams announces nothing
  } else if (shape_.http10) {
    closeAfter_ = true;  // the end of the body is the end of the connection
  } else {
    chunked_ = true;
  }
  // Must follow the choice above, since headText() reads chunked_ and closeAfter_.
  std::string head = headText(length);
  // Set even if the send below fails: part of the head may have left, so no second one may follow.
  headSent_ = true;
  std::string body = std::move(buffer_);
  buffer_.clear();
  // An empty buffer must not become a chunk, because size 0 marks the end of a chunked body.
  if (body.empty()) return send(head);
  if (!chunked_) return send(head, body);
  char size[24];
  // The size line is hexadecimal: 26 bytes give "1a".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  head.append(size, static_cast<size_t>(n));
  return send(head, body, "\r\n");
}

base::Result<void> ConnectionWriter::sendBody(std::string_view data) {
  if (!chunked_) return send(data);
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return send(std::string_view(size, static_cast<size_t>(n)), data, "\r\n");
}

base::Result<void> ConnectionWriter::send(std::string_view a, std::string_view b, std::string_view c) {
  if (failed_) return *failed_;
  // Up to three parts leave in one call without being joined first; sendmsg() only reads them,
  // hence the const_cast.
  iovec parts[3] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()},
                    {const_cast<char*>(c.data()), c.size()}};
  iovec* next = parts;
  int left = 3;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<size_t>(left);
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      failed_ = base::Error(std::string("write: ") + std::strerror(errno), base::ErrorKind::Network);
      closeAfter_ = true;
      // Tells work tied to the request that nobody can receive its result.
      context_->cancel();
      return *failed_;
    }
    auto done = static_cast<size_t>(sent);
    // A send may stop midway. With parts of 4, 10 and 2 bytes and 9 sent, the first is done and
    // the second resumes 5 bytes in, with 5 left.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

void ConnectionWriter::finish() {
  if (failed_) return;
  writeHeader(200);
  if (!headSent_) {
    (void)commitHead(false);
    return;
  }
  // Without this zero-size chunk the client could not tell that the body is complete.
  if (chunked_) {
    (void)send("0\r\n\r\n");
  } else if (declaredLength_ && written_ < *declaredLength_ && !shape_.head) {
    closeAfter_ = true;  // the client still waits for bytes that will never come
  }
}

}  // namespace velmo::http
