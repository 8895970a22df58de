/*
 * Turns HTTP answers and broken transfers into errors, decides which are worth another attempt and
 * how long to wait, and parses the Content-Range header. A retry loop asks
 * isRetryableDownloadError first, then passes downloadRetryDelay's result to waitForRetry. The
 * functions share no changing state.
 */
#include "models/download_errors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace velmo::models {

namespace {

// HTTP/2 answers carry no reason phrase; add the usual one so the user reads
// "404 Not Found" whichever protocol the mirror spoke.
std::string withReasonPhrase(const base::HttpResponseHead& head) {
  static const std::map<long, const char*> phrases = {
      {400, "Bad Request"},       {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},         {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {410, "Gone"},              {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},    {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string line = head.statusLine;
  if (line.empty()) line = std::to_string(head.status);
  // A space means the line already has a phrase and is left alone. A status outside the table
  // keeps its bare number.
  if (line.find(' ') == std::string::npos) {
    if (auto it = phrases.find(head.status); it != phrases.end()) line += std::string(" ") + it->second;
  }
  return line;
}

base::Result<int64_t> parseInt64(const std::string& text) {
  if (text.empty()) return base::Error("无效的数字", base::ErrorKind::InvalidArgument);
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would look
  // like a new one.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return base::Error("数字超出范围: " + text, base::ErrorKind::InvalidArgument);
  // The first-character test is needed because strtoll skips leading blanks, so " 5" would
  // otherwise pass. "12x" fails because parsing stops at the x.
  if (*end != '\0' || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+')) {
    return base::Error("无效的数字: " + text, base::ErrorKind::InvalidArgument);
  }
  return static_cast<int64_t>(value);
}

}  // namespace

base::Error downloadHttpError(const base::HttpResponseHead& head) {
  return base::Error("模型仓库返回 " + withReasonPhrase(head), base::ErrorKind::Http,
                     static_cast<int>(head.status));
}

base::Error unexpectedEndOfData() {
  return base::Error("模型数据意外中断", base::ErrorKind::Network);
}

bool isRetryableDownloadError(const base::Error& err) {
  if (err.is(base::ErrorKind::Http)) {
    int status = err.httpStatus();
    return status == 408 || status == 429 || status >= 500;
  }
  return !err.is(base::ErrorKind::FileSystem);
}

std::chrono::milliseconds downloadRetryDelay(int attempt) {
  // Attempts 1, 2, 3 and 4 wait 1, 2, 4 and 8 seconds, and later ones stay at 8. The lower bound
  // keeps the shift from going negative for attempt 0.
  int shift = std::clamp(attempt - 1, 0, 3);
  return std::chrono::milliseconds(1000 << shift);
}

base::Result<void> waitForRetry(const base::Context& ctx, std::chrono::milliseconds delay) {
  if (delay.count() > 0 && !ctx.sleepFor(delay)) return *ctx.err();
  return {};
}

base::Result<ContentRange> parseContentRange(const std::string& value) {
  const std::string prefix = "bytes ";
  if (value.rfind(prefix, 0) != 0) return base::Error("缺少 Content-Range", base::ErrorKind::InvalidArgument);
  std::string rest = value.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) {
    return base::Error("无效的 Content-Range", base::ErrorKind::InvalidArgument);
  }
  std::string span = rest.substr(0, slash);
  size_t dash = span.find('-');
  if (dash == std::string::npos || span.find('-', dash + 1) != std::string::npos) {
    return base::Error("无效的 Content-Range", base::ErrorKind::InvalidArgument);
  }
  auto start = parseInt64(span.substr(0, dash));
  if (!start) return start.error();
  auto end = parseInt64(span.substr(dash + 1));
  if (!end) return end.error();
  auto total = parseInt64(rest.substr(slash + 1));
  if (!total) return total.error();
  return ContentRange{*start, *end, *total};
}

}  // namespace velmo::models
