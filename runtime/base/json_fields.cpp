#include "base/json_fields.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace velmo::base {

namespace {

Error malformed(std::string_view what) {
  return Error("请求格式错误: " + std::string(what), ErrorKind::InvalidArgument);
}

const Json* fieldOf(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool readHexUnit(std::string_view text, size_t pos, unsigned& unit) {
  if (pos + 4 > text.size()) return false;
  unit = 0;
  for (char c : text.substr(pos, 4)) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    unit = unit << 4 | digit;
  }
  return true;
}

// A browser writes a lone UTF-16 surrogate in a string (half of a pasted
// emoji, say) as an escape like \ud83d. That is valid JSON, but the parser
// refuses it, so each such escape is read as U+FFFD instead, the character a
// UTF-8 reader gives for it. Backslashes occur only inside strings in valid
// JSON, and a stray one fails the parse anyway. Returns the repaired text, or
// nothing when no escape needed it.
std::optional<std::string> replaceUnpairedSurrogates(std::string_view text) {
  std::optional<std::string> repaired;
  size_t i = text.find('\\');
  while (i != std::string_view::npos) {
    size_t next = i + 2;  // after a two-character escape
    unsigned unit = 0;
    if (next <= text.size() && text[i + 1] == 'u' && readHexUnit(text, i + 2, unit)) {
      next = i + 6;
      bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
      unsigned low = 0;
      bool paired = surrogate && unit <= 0xDBFF && text.substr(next, 2) == "\\u" && readHexUnit(text, next + 2, low) &&
                    low >= 0xDC00 && low <= 0xDFFF;
      if (paired) {
        next += 6;
      } else if (surrogate) {
        if (!repaired) repaired.emplace(text);
        repaired->replace(i + 2, 4, "fffd");
      }
    }
    i = text.find('\\', next);
  }
  return repaired;
}

// parseJson with the depth limit. The parser keeps its own stack;
// the limit is for what is done with the value afterwards.
Result<Json> parseWithDepthLimit(std::string_view text) {
  struct TooDeep {};
  auto limitDepth = [](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limitDepth);
  } catch (const TooDeep&) {
    return malformed("嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层");
  } catch (const std::exception& e) {
    return malformed(e.what());
  }
}

}  // namespace

Error wrongType(std::string_view key) {
  return Error("字段 \"" + std::string(key) + "\" 的值类型错误", ErrorKind::InvalidArgument);
}

Result<Json> decodeJsonObject(std::string_view body) {
  std::optional<std::string> repaired = replaceUnpairedSurrogates(body);
  Result<Json> parsed = parseWithDepthLimit(repaired ? std::string_view(*repaired) : body);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return malformed("not an object");
  return parsed;
}

Result<std::string> decodeJsonString(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return malformed("not a string");
  std::string_view inner = token.substr(1, token.size() - 2);
  // Most strings need no decoding: no escape and no control character (which
  // JSON does not allow unescaped). The caller's parser has checked UTF-8.
  if (std::none_of(inner.begin(), inner.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
    return std::string(inner);
  }
  std::optional<std::string> repaired = replaceUnpairedSurrogates(token);
  Result<Json> parsed = parseJson(repaired ? std::string_view(*repaired) : token);
  if (!parsed) return malformed(parsed.error().message());
  if (!parsed->is_string()) return malformed("not a string");
  return std::move(parsed->get_ref<std::string&>());
}

Result<void> readIntField(const Json& object, std::string_view key, int64_t& out) {
  const Json* value = fieldOf(object, key);
  if (!value) return {};
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<int64_t>();
    return {};
  }
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(value->get<uint64_t>());
    return {};
  }
  return wrongType(key);
}

Result<void> readStringField(const Json& object, std::string_view key, std::string& out) {
  const Json* value = fieldOf(object, key);
  if (!value) return {};
  if (!value->is_string()) return wrongType(key);
  out = value->get<std::string>();
  return {};
}

Result<void> readBoolField(const Json& object, std::string_view key, bool& out) {
  const Json* value = fieldOf(object, key);
  if (!value) return {};
  if (!value->is_boolean()) return wrongType(key);
  out = value->get<bool>();
  return {};
}

}  // namespace velmo::base
