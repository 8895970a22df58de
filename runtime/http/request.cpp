/*
 * Builds a request from its target and headers, then answers lookups on it and reads the body when
 * asked. make() splits off the query before decoding the path, and the query is decoded only as
 * queryValue() looks for a name. Body bytes go from the BodyReader straight into a RawBody, mapped
 * memory that grows as needed; readBody() copies the result into a string. The body can be taken
 * once, whether or not that read succeeds.
 */
#include "http/request.h"

#include <algorithm>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace velmo::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Error bodyTooLargeError() {
  return base::Error("请求内容过大", base::ErrorKind::InvalidArgument);
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" fails, "%41" gives 'A' (4 * 16 + 1 = 65).
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

base::Result<size_t> StringBodyReader::read(char* buffer, size_t size) {
  // Reaches 0 once offset_ is at the end, which is the reader's end-of-body signal.
  size_t n = std::min(size, body_.size() - offset_);
  std::memcpy(buffer, body_.data() + offset_, n);
  offset_ += n;
  return n;
}

base::Result<std::unique_ptr<Request>> Request::make(std::string method, std::string_view target,
                                                     Headers headers,
                                                     std::unique_ptr<BodyReader> body,
                                                     base::ContextPtr context,
                                                     std::optional<uint64_t> contentLength) {
  if (target.empty() || target.front() != '/') {
    return base::Error("请求地址无效", base::ErrorKind::InvalidArgument);
  }
  std::string_view rawPath = target;
  std::string_view rawQuery;
  // Cutting at the first raw '?' before decoding keeps an escaped one, %3F, in the path.
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    rawQuery = target.substr(q + 1);
  }
  std::optional<std::string> path = percentDecode(rawPath);
  if (!path) return base::Error("请求地址无效", base::ErrorKind::InvalidArgument);

  std::unique_ptr<Request> request(new Request());
  request->method_ = std::move(method);
  request->path_ = std::move(*path);
  request->rawPath_ = std::string(rawPath);
  request->rawQuery_ = std::string(rawQuery);
  request->headers_ = std::move(headers);
  request->body_ = body ? std::move(body) : std::make_unique<StringBodyReader>("");
  request->context_ = context ? std::move(context) : base::Context::background();
  request->contentLength_ = contentLength;
  return request;
}

std::string Request::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    // '+' turns into a space before the escapes are decoded, so %2B survives as a plus: "a%2Bb+c"
    // gives "a+b c". A key with a broken escape matches no name; a broken value yields "".
    std::replace(key.begin(), key.end(), '+', ' ');
    if (percentDecode(key) != std::string(name)) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percentDecode(value).value_or("");
  }
  return "";
}

// The view points into pathValues_ and lasts until setPathValue() replaces that value.
std::string_view Request::pathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string_view() : std::string_view(it->second);
}

void Request::setPathValue(std::string name, std::string value) {
  pathValues_[std::move(name)] = std::move(value);
}

void RawBody::Unmap::operator()(char* bytes) const { ::munmap(bytes, length); }

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Anonymous memory for `capacity` bytes. A small buffer is backed at once; a
// large one is aligned for transparent huge pages where the system offers
// them, and backed as it is written: tens of megabytes of 4 KiB pages cost a
// fault each, which on a virtual machine takes several times longer than
// receiving the bytes.
char* mapBuffer(size_t capacity) {
  if (capacity < kHugePage) {
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  size_t length = (capacity + 4095) & ~size_t{4095};
  // Mapping 2 MiB extra leaves room for an aligned start: if 3 MiB are wanted and the mapping
  // begins 1 MiB past a boundary, start moves up 1 MiB, and 1 MiB is unmapped at each end.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (start > base) ::munmap(mapped, start - base);
  ::munmap(reinterpret_cast<void*>(start + length), base + kHugePage - start);
  auto* bytes = reinterpret_cast<char*>(start);
  ::madvise(bytes, length, MADV_HUGEPAGE);
  return bytes;
}

}  // namespace

void RawBody::grow(size_t capacity, size_t keep) {
  char* bytes = mapBuffer(capacity);
  if (bytes == nullptr) throw std::bad_alloc();
  if (keep > 0) std::memcpy(bytes, bytes_.get(), keep);
  // The assignment unmaps the old buffer with its own length, so the copy has to come first.
  bytes_ = std::unique_ptr<char, Unmap>(bytes, Unmap{capacity});
  capacity_ = capacity;
}

base::Result<std::string> Request::readBody(size_t limit) {
  base::Result<RawBody> body = readRawBody(limit);
  if (!body) return body.error();
  return std::string(body->view());
}

base::Result<RawBody> Request::readRawBody(size_t limit, size_t padding) {
  if (bodyTaken_) return base::Error("请求内容已读取", base::ErrorKind::InvalidArgument);
  // Set before the length check and the reads, so a refused or failed read uses up the body as
  // well.
  bodyTaken_ = true;
  if (contentLength_ && *contentLength_ > limit) return bodyTooLargeError();
  RawBody body;
  // Room for the announced length plus one byte, so that the read that finds
  // the end needs no larger buffer; a body of unknown length grows by
  // doubling.
  body.grow((contentLength_ ? static_cast<size_t>(*contentLength_) + 1 : size_t{64} * 1024) + padding, 0);
  for (;;) {
    // Reading stops at limit + 1 bytes, since one byte past the limit proves the body too long.
    // With a 1 MiB limit and no announced length, the room doubles from 64 KiB to 1 MiB, then
    // grows by a single byte: a read of 0 there accepts the body, a read of 1 refuses it. Padding
    // is subtracted from the capacity each time, so it stays free behind the body.
    if (body.size_ == body.capacity_ - padding) body.grow(std::min(body.size_ * 2, limit + 1) + padding, body.size_);
    size_t want = std::min(body.capacity_ - padding, limit + 1) - body.size_;
    base::Result<size_t> n = body_->read(body.bytes_.get() + body.size_, want);
    if (!n) return n.error();
    if (*n == 0) break;
    body.size_ += *n;
    if (body.size_ > limit) return bodyTooLargeError();
  }
  return body;
}

}  // namespace velmo::http
