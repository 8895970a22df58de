/*
 * Both writeJson overloads, and through them writeError and writeOk, encode their value and end in
 * writeEncodedJson, which sets the content type, then writes status and body in that order.
 */
#include "http/json_response.h"

#include "base/log.h"

namespace velmo::http {

namespace {

// The error path ends here: callers get no result back, so a failed write leaves only this log
// line.
void writeEncoded(ResponseWriter& writer, int status, std::string text) {
  if (base::Result<void> written = writeEncodedJson(writer, status, std::move(text)); !written) {
    base::logf("[runtime] encode_error %s", written.error().message().c_str());
  }
}

}  // namespace

base::Result<void> writeEncodedJson(ResponseWriter& writer, int status, std::string text) {
  writer.header().set("Content-Type", "application/json; charset=utf-8");
  writer.writeHeader(status);
  // Text and newline go out in one write.
  text += '\n';
  return writer.write(text);
}

void writeJson(ResponseWriter& writer, int status, const base::Json& value) {
  writeEncoded(writer, status, base::encodeJson(value));
}

void writeJson(ResponseWriter& writer, int status, const base::OrderedJson& value) {
  writeEncoded(writer, status, base::encodeJson(value));
}

// Encoding escapes the message, so a quote in it cannot break the JSON text.
void writeError(ResponseWriter& writer, int status, std::string_view message) {
  base::OrderedJson body;
  body["error"] = std::string(message);
  writeJson(writer, status, body);
}

void writeOk(ResponseWriter& writer) {
  base::OrderedJson body;
  body["ok"] = true;
  writeJson(writer, 200, body);
}

}  // namespace velmo::http
