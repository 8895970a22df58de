/*
 * Appends JSON text to a string the caller owns. Strings are scanned once against a byte-class
 * table, and stretches that need no escape are copied whole. Keys and values pass through
 * beforeValue, which places commas and line breaks from two pieces of state: a stack with one flag
 * per open container, and afterKey_, which makes a value follow its key directly. Each end call
 * must match an earlier begin, because closing reads the top of that stack.
 */
#include "base/json_writer.h"

#include <array>
#include <charconv>

#include "base/json.h"
#include "base/utf8.h"

namespace velmo::base {

namespace {

enum ByteClass : unsigned char { Plain, Escape, MultiByte };

constexpr std::array<unsigned char, 256> makeByteClasses(bool html) {
  // Zero-initialised, so bytes the loop leaves alone are Plain, whose value is 0.
  std::array<unsigned char, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'))) {
      classes[b] = Escape;
    } else if (b >= 0x80) {
      classes[b] = MultiByte;
    }
  }
  return classes;
}

constexpr std::array<unsigned char, 256> kHtmlByteClasses = makeByteClasses(true);
constexpr std::array<unsigned char, 256> kPlainByteClasses = makeByteClasses(false);

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  const bool html = escaping == JsonEscaping::Html;
  const std::array<unsigned char, 256>& byteClasses = html ? kHtmlByteClasses : kPlainByteClasses;
  // Remembered so that the fallback below can drop a half-written literal.
  const size_t start = out.size();
  out += '"';
  size_t pending = 0;  // first byte not yet copied
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    unsigned char byteClass = byteClasses[b];
    if (byteClass == Plain) {
      ++i;
      continue;
    }
    if (byteClass == MultiByte) {
      char32_t c;
      size_t len = decodeRune(text, i, c);
      // Valid UTF-8 needs at least two bytes for a character from 0x80 up, so length 1 marks an
      // invalid sequence.
      if (len == 1) {
        // Invalid UTF-8 is rare; let the tree encoder apply its exact
        // replacement rules to this one string.
        out.resize(start);
        out += html ? encodeJson(Json(std::string(text)))
                    : Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      if (!html || (c != 0x2028 && c != 0x2029)) {
        i += len;
        continue;
      }
      out.append(text.substr(pending, i - pending));
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      pending = i;
      continue;
    }
    // For "a<b" in Html mode this copies "a", the escape follows, pending becomes 2, and the
    // append after the loop copies "b".
    out.append(text.substr(pending, i - pending));
    switch (b) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: appendEscape(out, b);
    }
    ++i;
    pending = i;
  }
  out.append(text.substr(pending));
  out += '"';
}

JsonWriter::JsonWriter(std::string& out, int indent, int depth, JsonEscaping escaping)
    : out_(out), indent_(indent), baseDepth_(depth > 0 ? static_cast<size_t>(depth) : 0), escaping_(escaping) {}

// Needs indent_ >= 0, which callers check: a negative one would turn into a huge count. Base depth
// 1, depth 2 and indent 2 give 6 spaces.
void JsonWriter::newLine(size_t depth) {
  out_ += '\n';
  out_.append((baseDepth_ + depth) * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  // Inside an object the comma comes before the key; the value after it returns early above.
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (indent_ >= 0) newLine(empty_.size());
}

void JsonWriter::openContainer(char bracket) {
  beforeValue();
  out_ += bracket;
  empty_.push_back(true);
}

// Pops before breaking the line, so the bracket sits one level further out than the contents; an
// empty container stays "{}" or "[]".
void JsonWriter::closeContainer(char bracket) {
  bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty && indent_ >= 0) newLine(empty_.size());
  out_ += bracket;
}

void JsonWriter::beginObject() { openContainer('{'); }
void JsonWriter::endObject() { closeContainer('}'); }
void JsonWriter::beginArray() { openContainer('['); }
void JsonWriter::endArray() { closeContainer(']'); }

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name, escaping_);
  out_ += indent_ >= 0 ? ": " : ":";
  // Set last, since beforeValue would otherwise take the key itself for a value and skip its
  // comma.
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text, escaping_);
}

void JsonWriter::literal(std::string_view json) {
  beforeValue();
  out_ += json;
}

void JsonWriter::beginString(std::string_view prefix) {
  beforeValue();
  appendJsonString(out_, prefix, escaping_);
  out_.pop_back();  // the closing quote comes with endString
}

void JsonWriter::endString() { out_ += '"'; }

void JsonWriter::integer(int64_t value) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace velmo::base
