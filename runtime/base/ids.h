// Identifiers and timestamps shared by every record the runtime stores.
#pragma once

#include <string>

namespace velmo::base {

// 24 lowercase hex digits from 12 random bytes; if the random source fails,
// the current time in nanoseconds since 1970 as a decimal number.
std::string randomId();

// The current UTC time in RFC 3339 with up to nine fractional digits, trailing
// zeros (and a bare point) removed, and "Z": 2026-07-18T10:40:45.1234Z.
std::string timestampNow();

}  // namespace velmo::base
