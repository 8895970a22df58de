/*
 * Applies the single-character lowerAscii to whole strings, byte by byte.
 */
#include "base/ascii.h"

namespace velmo::base {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Lower-casing never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace velmo::base
