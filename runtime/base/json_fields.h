// Reading JSON values the way every reader of outside input does: request
// bodies, chats.json and settings.json. A text is one JSON object; `null`
// counts as an empty object; keys a reader does not know are ignored; a value
// of the wrong JSON type makes the text malformed. The field readers leave the
// target unchanged when the key is absent or null. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velmo::base {

// Objects and arrays nested deeper than this are refused: bodies of the
// runtime need a few levels, and code that walks a value level by level
// (the readers, comparing, writing) would run out of stack on a body of a
// few hundred thousand.
inline constexpr int kMaxJsonDepth = 32;

// Parses `body` as one JSON object (trailing white space allowed), nested at
// most kMaxJsonDepth levels deep.
Result<Json> decodeJsonObject(std::string_view body);

// The text of one JSON string token (quotes included, nothing around them),
// read as decodeJsonObject reads strings: a lone surrogate escape becomes
// U+FFFD.
Result<std::string> decodeJsonString(std::string_view token);

// The error for a field whose value has the wrong JSON type.
Error wrongType(std::string_view key);

// Typed fields: an error of kind InvalidArgument when the value has another
// JSON type (for integers: a fraction, or a number out of range).
Result<void> readIntField(const Json& object, std::string_view key, int64_t& out);
Result<void> readStringField(const Json& object, std::string_view key, std::string& out);
Result<void> readBoolField(const Json& object, std::string_view key, bool& out);

}  // namespace velmo::base
