// One HTTP request as handlers see it. The server builds it once the header
// has arrived; the body is NOT read before the handler runs: the handler reads
// it on demand with a byte limit of its own choosing, so one route may accept
// 60 MiB while the others stop at 1 MiB.
//
// context() ends when the client disconnects (the server watches the socket
// while the handler runs) or when the server is forced down after its
// shutdown grace period. A Request belongs to the one thread running its
// handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace velmo::http {

// Largest body that handlers read unless they say otherwise (1 MiB).
inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

// Where the body bytes come from: the connection, or a string in tests.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes; 0 at the end of the body.
  virtual base::Result<size_t> read(char* buffer, size_t size) = 0;
};

class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  base::Result<size_t> read(char* buffer, size_t size) override;

 private:
  std::string body_;
  size_t offset_ = 0;
};

// A body as read from the connection, in a buffer that is never zero-filled
// and has `padding` spare bytes after the body (for parsers that read past
// the end). Movable; release() frees it early.
class RawBody {
 public:
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {bytes_.get(), size_}; }
  void release() {
    bytes_.reset();
    size_ = capacity_ = 0;
  }

 private:
  friend class Request;
  // Room for `capacity` bytes, keeping the first `keep` of what there was.
  void grow(size_t capacity, size_t keep);

  struct Unmap {
    size_t length;
    void operator()(char* bytes) const;
  };
  std::unique_ptr<char, Unmap> bytes_{nullptr, Unmap{0}};
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Request {
 public:
  // `target` is the request target as sent ("/v1/chats/ab%20c?x=1"): the
  // path is percent-decoded, the query kept raw. Fails for targets that are
  // not an absolute path or hold broken percent escapes.
  static base::Result<std::unique_ptr<Request>> make(
      std::string method, std::string_view target, Headers headers,
      std::unique_ptr<BodyReader> body = nullptr,
      base::ContextPtr context = base::Context::background(),
      std::optional<uint64_t> contentLength = std::nullopt);

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }        // decoded
  const std::string& rawPath() const { return rawPath_; }  // as sent
  const std::string& rawQuery() const { return rawQuery_; }
  // The decoded value of the first query parameter `name`, or "".
  std::string queryValue(std::string_view name) const;

  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }

  // Value of a `{name}` segment of the matched route, or "" when none.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads the whole body. A body longer than `limit` bytes fails with kind
  // InvalidArgument ("请求内容过大") without being read to its end; a body
  // that breaks off fails with kind Network. The body can be read once.
  base::Result<std::string> readBody(size_t limit = kDefaultBodyLimit);
  // The same, without a copy, with `padding` spare bytes after the body.
  base::Result<RawBody> readRawBody(size_t limit, size_t padding = 0);
  // The length the client announced, when it did (not for chunked bodies).
  std::optional<uint64_t> contentLength() const { return contentLength_; }

  const base::ContextPtr& context() const { return context_; }

 private:
  Request() = default;

  std::string method_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  Headers headers_;
  std::map<std::string, std::string, std::less<>> pathValues_;
  std::unique_ptr<BodyReader> body_;
  bool bodyTaken_ = false;
  std::optional<uint64_t> contentLength_;
  base::ContextPtr context_;
};

// Decodes %XX escapes; nullopt for a broken escape. '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view text);

// Error returned by readBody for a body past its limit.
base::Error bodyTooLargeError();

}  // namespace velmo::http
