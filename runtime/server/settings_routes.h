// Decoding of the settings body, apart from the handler so that tests and
// the fuzzer can reach it. The handlers are App members (settings_routes.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace velmo::server {

// The "context_length" of a PUT /v1/settings body; 0 when the key is absent.
// Fails for bodies that are not one JSON object or hold a non-integer value.
base::Result<int64_t> decodeSettingsBody(std::string_view body);

}  // namespace velmo::server
