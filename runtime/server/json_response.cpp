/*
 * Both writeJson overloads encode the value first and pass the text to writeEncoded, which sends
 * it; the error and ok helpers build a one-key object and take the same path.
 */
#include "server/json_response.h"

#include "base/log.h"

namespace velmo::server {

namespace {

void writeEncoded(http::ResponseWriter& writer, int status, std::string text) {
  writer.header().set("Content-Type", "application/json; charset=utf-8");
  writer.writeHeader(status);
  text += '\n';
  // The status has been handed over by now, so a failed write cannot become an error response. It
  // is only logged, and callers are not told.
  if (base::Result<void> written = writer.write(text); !written) {
    base::logf("[runtime] encode_error %s", written.error().message().c_str());
  }
}

}  // namespace

void writeJson(http::ResponseWriter& writer, int status, const base::Json& value) {
  writeEncoded(writer, status, base::encodeJson(value));
}

void writeJson(http::ResponseWriter& writer, int status, const base::OrderedJson& value) {
  writeEncoded(writer, status, base::encodeJson(value));
}

void writeError(http::ResponseWriter& writer, int status, std::string_view message) {
  base::OrderedJson body;
  body["error"] = std::string(message);
  writeJson(writer, status, body);
}

void writeOk(http::ResponseWriter& writer) {
  base::OrderedJson body;
  body["ok"] = true;
  writeJson(writer, 200, body);
}

}  // namespace velmo::server
