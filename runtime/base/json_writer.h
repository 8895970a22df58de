// A streaming JSON writer for large documents (chats.json, answer events,
// engine requests) that appends straight into a string instead of building a
// JSON tree. Its output is byte for byte what base::encodeJson gives for the
// same value: nlohmann's layout and escapes, <, >, &, U+2028 and U+2029 as
// \u escapes, invalid UTF-8 replaced. With JsonEscaping::Plain the HTML
// escapes are left out (for peers that are not browsers, such as the engine).
// Keys are written in the order the caller gives. Not thread-safe; one writer
// per output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::base {

enum class JsonEscaping { Html, Plain };

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text, JsonEscaping escaping = JsonEscaping::Html);

class JsonWriter {
 public:
  // Compact when `indent` < 0, else pretty with `indent` spaces per level,
  // as if the first value written sat `depth` levels deep.
  explicit JsonWriter(std::string& out, int indent = -1, int depth = 0,
                      JsonEscaping escaping = JsonEscaping::Html);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(int64_t value);
  // A value given as its JSON text (a number, true, false).
  void literal(std::string_view json);
  // A string value written in parts: `prefix` as any text, then what the
  // caller appends to out(), which must need no escapes (base64, say), then
  // endString().
  void beginString(std::string_view prefix);
  void endString();
  std::string& out() { return out_; }

  // key(name) followed by the value.
  void field(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void field(std::string_view name, int64_t value) {
    key(name);
    integer(value);
  }

 private:
  void beforeValue();
  void openContainer(char bracket);
  void closeContainer(char bracket);
  void newLine(size_t depth);

  std::string& out_;
  int indent_;
  size_t baseDepth_;
  JsonEscaping escaping_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

}  // namespace velmo::base
