// The runtime's log: whole lines on standard error, each prefixed with the
// local date and time ("2026/07/18 10:40:45 "). There are no levels.
#pragma once

#include <string_view>

namespace velmo::base {

void logLine(std::string_view line);

// printf-style convenience for logLine.
[[gnu::format(printf, 1, 2)]] void logf(const char* format, ...);

}  // namespace velmo::base
