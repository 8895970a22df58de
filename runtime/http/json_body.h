// Reading a JSON request body the way every handler does: one JSON object,
// decoded by base::decodeJsonObject (see base/json_fields.h for its rules).
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/json.h"
#include "http/request.h"

namespace velmo::http {

// Reads the body with `limit` bytes at most and decodes it as one JSON object.
base::Result<base::Json> readJsonObject(Request& request, size_t limit = kDefaultBodyLimit);

}  // namespace velmo::http
