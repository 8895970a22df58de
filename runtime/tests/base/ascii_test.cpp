#include "base/ascii.h"

#include <gtest/gtest.h>

namespace velmo::base {
namespace {

TEST(Ascii, LowerCasesOnlyTheLettersAToZ) {
  struct Case {
    const char* text;
    const char* lower;
  } cases[] = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"Qwen3-1.7B-Q4", "qwen3-1.7b-q4"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {".PDF", ".pdf"},
      // UTF-8 stays byte for byte: Ä, KELVIN SIGN, dotted capital I.
      {"\xC3\x84\xE2\x84\xAA\xC4\xB0X", "\xC3\x84\xE2\x84\xAA\xC4\xB0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerAscii(c.text), c.lower) << c.text;
}

TEST(Ascii, ComparesIgnoringOnlyAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"LOCALHOST", "localhost", true},
      {"", "", true},
      {"localhost", "localhost.", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä are not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(equalIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace velmo::base
