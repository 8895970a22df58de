/*
 * Encodes and parses both JSON types through one pair of templates. Encoding dumps the value and
 * then escapes HTML-sensitive characters in the finished text; parsing turns the library's
 * exceptions into InvalidArgument errors.
 */
#include "base/json.h"

namespace velmo::base {

namespace {

// Outside strings a JSON text never holds <, > or & (nor U+2028/U+2029), so a
// plain pass over the bytes only touches string contents.
std::string escapeForHtml(std::string text) {
  size_t extra = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; three bytes become six.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      extra += 3;
    }
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Skips two of the three bytes; the loop's own step takes the third.
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
std::string encode(const J& value, int indent) {
  // Non-ASCII text stays as UTF-8 bytes here, so escapeForHtml() must find the two separators
  // itself. The replace handler keeps dump() from throwing on invalid UTF-8.
  return escapeForHtml(value.dump(indent, ' ', false, J::error_handler_t::replace));
}

template <typename J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(e.what(), ErrorKind::InvalidArgument);
  }
}

}  // namespace

std::string encodeJson(const Json& value, int indent) { return encode(value, indent); }
std::string encodeJson(const OrderedJson& value, int indent) { return encode(value, indent); }

Result<Json> parseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }

}  // namespace velmo::base
