// Reading JSON request bodies the way every handler does: the body is one
// JSON value; `null` counts as an empty object; keys a handler does not know
// are ignored; a value of the wrong JSON type makes the body malformed. The
// field readers leave the target unchanged when the key is absent or null;
// the chat store reads chats.json with them too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/http/request.h"

namespace velmo::server {

// Objects and arrays nested deeper than this are refused: bodies of the
// runtime need a few levels, and code that walks a value level by level
// (the readers, comparing, writing) would run out of stack on a body of a
// few hundred thousand.
inline constexpr int kMaxJsonDepth = 32;

// Parses `body` as one JSON object (trailing white space allowed), nested at
// most kMaxJsonDepth levels deep.
base::Result<base::Json> decodeJsonObject(std::string_view body);

// The text of one JSON string token (quotes included, nothing around them),
// read as decodeJsonObject reads strings: a lone surrogate escape becomes
// U+FFFD.
base::Result<std::string> decodeJsonString(std::string_view token);

// Reads the body with `limit` bytes at most and decodes it as above.
base::Result<base::Json> readJsonObject(http::Request& request, size_t limit = http::kDefaultBodyLimit);

// The error for a field whose value has the wrong JSON type.
base::Error wrongType(std::string_view key);

// Typed fields: an error of kind InvalidArgument when the value has another
// JSON type (for integers: a fraction, or a number out of range).
base::Result<void> readIntField(const base::Json& object, std::string_view key, int64_t& out);
base::Result<void> readStringField(const base::Json& object, std::string_view key, std::string& out);
base::Result<void> readBoolField(const base::Json& object, std::string_view key, bool& out);

}  // namespace velmo::server
