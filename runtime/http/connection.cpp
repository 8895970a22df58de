// The life of one connection: wait for a request header (closing at once when
// the server shuts down meanwhile), run the handler, finish the response, and
// keep the connection for the next request when both sides want that.
// This file and connection_writer.cpp are the only users of Beast.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/log.h"
#include "http/connection_writer.h"
#include "http/server_state.h"
#include "http/socket_stream.h"

namespace velmo::http {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// A handler that leaves this much of a body unread costs the connection:
// reading past it would only waste time on bytes nobody wants.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string_view toStd(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Reads body bytes from the connection into the caller's buffer. A body of
// announced length is received straight into that buffer, past Beast and its
// buffer: for a large upload that saves a copy of every byte. Chunked bodies
// go through the parser, which removes the chunk framing. A body that
// delivers nothing for `stallTimeout` fails, also after a 100 Continue.
class ConnectionBodyReader : public BodyReader {
 public:
  ConnectionBodyReader(SocketStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                       ConnectionWriter& writer, bool expectContinue, std::chrono::milliseconds stallTimeout)
      : stream_(stream), buffer_(buffer), parser_(parser), writer_(writer),
        waitingForContinue_(expectContinue), stallTimeout_(stallTimeout) {
    if (auto length = parser_.content_length(); length && !parser_.is_done() && !parser_.chunked()) {
      unreadLength_ = *length;
    }
  }

  base::Result<size_t> read(char* out, size_t size) override {
    if (finished() || size == 0) return size_t{0};
    if (waitingForContinue_) {
      // The client holds the body back until it is asked for it.
      waitingForContinue_ = false;
      if (!writer_.sendContinue()) return base::Error("读取请求内容失败", base::ErrorKind::Network);
    }
    boost::system::error_code ec;
    size_t got = unreadLength_ ? readAnnounced(out, size, ec) : readChunked(out, size, ec);
    if (ec) return base::Error("读取请求内容失败: " + ec.message(), base::ErrorKind::Network);
    return got;
  }

  // The whole body has been read.
  bool finished() const { return unreadLength_ ? *unreadLength_ == 0 : parser_.is_done(); }
  // The client was never asked for its held-back body.
  bool bodyNeverRequested() const { return waitingForContinue_; }
  // Later reads fail once `deadline` has passed, progress or not.
  void endBy(Clock::time_point deadline) { endBy_ = deadline; }

 private:
  void startWait() {
    Clock::time_point deadline = Clock::now() + stallTimeout_;
    stream_.setDeadline(endBy_ ? std::min(deadline, *endBy_) : deadline);
  }

  // Bytes that came in with the header first, then the socket's.
  size_t readAnnounced(char* out, size_t size, boost::system::error_code& ec) {
    size = static_cast<size_t>(std::min<uint64_t>(size, *unreadLength_));
    size_t got = 0;
    if (buffer_.size() > 0) {
      got = std::min(size, buffer_.size());
      std::memcpy(out, buffer_.data().data(), got);
      buffer_.consume(got);
    } else {
      startWait();
      got = stream_.read_some(boost::asio::buffer(out, size), ec);
      stream_.setDeadline(std::nullopt);
      if (ec == boost::asio::error::eof) ec = bhttp::error::partial_message;
    }
    *unreadLength_ -= got;
    return got;
  }

  size_t readChunked(char* out, size_t size, boost::system::error_code& ec) {
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = size;
      startWait();
      bhttp::read_some(stream_, buffer_, parser_, ec);
      stream_.setDeadline(std::nullopt);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return 0;
      size_t got = size - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  SocketStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  ConnectionWriter& writer_;
  bool waitingForContinue_;
  const std::chrono::milliseconds stallTimeout_;
  std::optional<Clock::time_point> endBy_;
  // What is left of a body of announced length, which is read past the parser.
  std::optional<uint64_t> unreadLength_;
};

void runHandler(const Handler& handler, ConnectionWriter& writer, Request& request) {
  // No exception may end the process from a request; the response becomes a
  // 500 when it has not begun, and the connection closes.
  try {
    handler(writer, request);
  } catch (const std::exception& e) {
    // The raw path: the parser let no line break into it, so the log line
    // stays one line.
    base::logf("[runtime] handler_error %s %s: %s", request.method().c_str(), request.rawPath().c_str(),
               e.what());
    writer.closeAfter();
    if (!writer.headSent()) writePlainError(writer, 500, "500 Internal Server Error");
  } catch (...) {
    base::logf("[runtime] handler_error %s %s", request.method().c_str(), request.rawPath().c_str());
    writer.closeAfter();
    if (!writer.headSent()) writePlainError(writer, 500, "500 Internal Server Error");
  }
}

// Reads what is left of an unread body, up to kDrainLimit; true when the body
// has ended, so the connection can serve another request.
bool drainBody(ConnectionBodyReader& body) {
  if (body.bodyNeverRequested()) return false;
  body.endBy(Clock::now() + kDrainTime);
  char scratch[16384];
  size_t drained = 0;
  while (!body.finished() && drained <= kDrainLimit) {
    base::Result<size_t> n = body.read(scratch, sizeof scratch);
    if (!n || *n == 0) break;
    drained += *n;
  }
  return body.finished();
}

// Serves one parsed request header; true when the connection may stay.
bool serveRequest(ServerState& state, uint64_t id, SocketStream& stream,
                  boost::beast::flat_buffer& buffer, Parser& parser, bool& unreadInput) {
  auto& message = parser.get();
  ResponseShape shape;
  shape.head = message.method() == bhttp::verb::head;
  shape.http10 = message.version() < 11;
  shape.keepAlive = message.keep_alive();
  // A root context: the server cancels it itself when forced down, so
  // requests do not contend on one shared parent.
  base::ContextPtr context = base::Context::withCancel(nullptr);
  ConnectionWriter writer(stream.fd(), shape, context);

  Headers headers;
  for (const auto& field : message) {
    headers.add(toStd(field.name_string()), toStd(field.value()));
  }
  bool expectContinue = !shape.http10 && base::equalIgnoringAsciiCase(headers.get("Expect"), "100-continue");
  std::optional<uint64_t> contentLength;
  if (auto length = parser.content_length()) contentLength = *length;
  auto bodyReader = std::make_unique<ConnectionBodyReader>(stream, buffer, parser, writer, expectContinue,
                                                           state.options.bodyStallTimeout);
  // Owned by the request once it is made; gone with a refused one.
  ConnectionBodyReader* body = bodyReader.get();

  auto request = Request::make(std::string(toStd(message.method_string())), toStd(message.target()),
                               std::move(headers), std::move(bodyReader), context, contentLength);
  if (!request) {
    writer.closeAfter();
    writePlainError(writer, 400, "400 Bad Request");
  } else {
    state.watcher.setRequest(id, context);
    if (state.isForcedDown()) context->cancel();
    runHandler(state.handler, writer, **request);
    state.watcher.clearRequest(id);
  }
  context->cancel();  // the request is over; so is anything tied to it

  bool bodyEnded = request ? body->finished() || drainBody(*body) : parser.is_done();
  if (!bodyEnded) {
    writer.closeAfter();
    unreadInput = true;
  }
  if (state.isShuttingDown()) writer.closeAfter();
  writer.finish();
  return writer.keepAlive();
}

void respondToBadHeader(int fd, const boost::system::error_code& ec) {
  const char* status = ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large"
                                                         : "400 Bad Request";
  std::string response = std::string("HTTP/1.1 ") + status +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
  (void)!::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
}

bool isParseError(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Closes so that the client still reads the response: a plain close with
// unread request bytes pending would reset the connection, and the reset can
// discard the response before the client has read it.
void closeLingering(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  char scratch[4096];
  while (Clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

void serveConnection(std::shared_ptr<ServerState> state, int fd, uint64_t id) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SocketStream stream(fd, state->wakeFd);
  boost::beast::flat_buffer buffer;
  bool unreadInput = false;
  for (;;) {
    // Every header must arrive within the time-out of the moment the
    // connection went idle, so an idle keep-alive connection closes then;
    // clients open a new one as they need it.
    stream.setInterruptible(true);
    stream.setDeadline(Clock::now() + state->options.readHeaderTimeout);

    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each handler chooses its own limit
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (isParseError(ec)) {
        respondToBadHeader(fd, ec);
        unreadInput = true;
      }
      break;
    }
    if (!state->beginRequest(id)) break;
    stream.setInterruptible(false);
    stream.setDeadline(std::nullopt);
    bool keep = serveRequest(*state, id, stream, buffer, parser, unreadInput);
    state->endRequest(id);
    if (!keep) break;
  }
  state->removeConnection(id);
  if (unreadInput) {
    closeLingering(fd);
  } else {
    ::close(fd);
  }
}

}  // namespace velmo::http
