// ASCII case rules for text that is ASCII by definition: HTTP header names
// and media types, file extensions, model ids, llama.cpp's type names and
// log output. Only A to Z change; every other byte (UTF-8 included) stays as
// it is, whatever the process's locale. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmo::base {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text);

// The same text once A to Z are lower-cased on both sides.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace velmo::base
