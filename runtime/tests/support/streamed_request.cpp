/*
 * Sends one request and gathers status, raw body and parsed NDJSON lines into a single answer. The
 * head handler records the content type, which the body handler then reads to decide whether to
 * split lines.
 */
#include "support/streamed_request.h"

namespace velmo::testing {

std::vector<std::string> StreamedResponse::types() const {
  std::vector<std::string> out;
  // A line that is not an object yields "", so indexes here match those in `lines`.
  for (const auto& line : lines) out.push_back(line.is_object() ? line.value("type", "") : "");
  return out;
}

StreamedResponse streamedRequest(base::HttpClient& client, const std::string& baseUrl, const std::string& token,
                               const std::string& method, const std::string& path, const std::string& body,
                               const std::function<bool(const nlohmann::json&)>& onLine) {
  base::HttpRequest req;
  req.method = method;
  req.url = baseUrl + path;
  req.body = body;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  StreamedResponse answer;
  std::string pending;
  base::HttpHandlers handlers;
  handlers.onHead = [&](const base::HttpResponseHead& head) {
    answer.status = head.status;
    answer.contentType = head.header("content-type");
    return true;
  };
  handlers.onBody = [&](std::string_view piece) {
    answer.body.append(piece);
    if (answer.contentType != "application/x-ndjson") return true;
    // A piece may end inside a line: `{"a":1}\n{"b"` gives one line and keeps `{"b"` until the
    // rest arrives. A last line without a newline stays only in `body`.
    pending.append(piece);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto line = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      // Stored before the callback runs, so the line that makes onLine hang up is still in the
      // answer.
      answer.lines.push_back(line);
      if (onLine && !onLine(line)) return false;
    }
    return true;
  };
  auto head = client.stream(*base::Context::background(), req, handlers);
  if (!head) answer.failure = head.error();
  return answer;
}

}  // namespace velmo::testing
