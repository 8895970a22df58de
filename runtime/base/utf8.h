// UTF-8 text helpers. Every text limit of the runtime counts Unicode code
// points, and every trim uses Unicode white space (U+3000 included).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::base {

// Number of code points; each invalid byte counts as one.
size_t countRunes(std::string_view text);

// Byte length of the first `limit` code points of `text`.
size_t runePrefixBytes(std::string_view text, size_t limit);

// Marker appended by truncateRunes when it cuts a text.
inline constexpr std::string_view kTruncationMarker =
    "\n\n[为适配本地模型上下文，剩余内容未发送]";

// At most `limit` code points: the text whole when short enough; otherwise,
// for limits above 24, the first limit-24 code points and the marker; for
// smaller limits the first `limit` code points alone.
std::string truncateRunes(std::string_view text, size_t limit);

bool isSpaceRune(char32_t c);
std::string_view trimSpace(std::string_view text);
std::string_view trimLeftSpace(std::string_view text);

bool isValidUtf8(std::string_view text);
// Replaces each run of invalid bytes with one U+FFFD.
std::string toValidUtf8(std::string_view text);

// Decodes one code point at `pos`; returns its byte length (1 for an invalid
// byte, reported as U+FFFD in `out`).
size_t decodeRune(std::string_view text, size_t pos, char32_t& out);
void appendRune(std::string& out, char32_t c);

}  // namespace velmo::base
