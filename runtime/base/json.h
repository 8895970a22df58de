// JSON as the runtime writes it everywhere (answers, event streams, files):
// maps (nlohmann::json) with keys in ascending byte order, records
// (nlohmann::ordered_json) in declared field order, and <, >, & written as
// \u003c, \u003e, \u0026 so a JSON text is safe to embed in HTML.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::base {

using Json = nlohmann::json;             // maps: sorted keys
using OrderedJson = nlohmann::ordered_json;  // records: declared order

// Compact when indent < 0, else pretty with `indent` spaces per level.
// Invalid UTF-8 in strings is written as U+FFFD.
std::string encodeJson(const Json& value, int indent = -1);
std::string encodeJson(const OrderedJson& value, int indent = -1);

// Parses one JSON text; trailing non-space content is an error.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

}  // namespace velmo::base
