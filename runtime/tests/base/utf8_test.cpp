#include "base/utf8.h"

#include <gtest/gtest.h>

namespace velmo::base {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Utf8, TruncateRunesFollowsTheMarkerRules) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string marker(kTruncationMarker);
  const Case cases[] = {
      {"短文本", 3, "短文本"},                            // exactly at the limit: whole
      {"abc", 100, "abc"},                                // shorter: whole
      {repeat("字", 30), 24, repeat("字", 24)},           // small limit: plain cut, no marker
      {repeat("字", 30), 10, repeat("字", 10)},
      {repeat("字", 100), 50, repeat("字", 26) + marker},  // limit - 24 characters, then the marker
      {repeat("a", 26), 25, "a" + marker},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateRunes(c.text, c.limit), c.want) << c.text.size() << " bytes, limit " << c.limit;
  }
  // A cut text is limit - 2 characters long: the marker has 22 of the 24 reserved.
  EXPECT_EQ(countRunes(truncateRunes(repeat("字", 100), 50)), 48u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNotOtherText) {
  EXPECT_EQ(trimSpace("\u3000 \t问题\u00a0\n"), "问题");
  EXPECT_EQ(trimSpace("\u2003a b\u205f"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimLeftSpace("  x  "), "x  ");
  // An invalid byte is content, not white space, and must not be split.
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("\xe3\x80"), "\xe3\x80");
}

TEST(Utf8, ReplacesEachInvalidRunWithOneReplacementCharacter) {
  EXPECT_EQ(toValidUtf8("ok"), "ok");
  EXPECT_EQ(toValidUtf8("a\xff\xfe" "b"), "a\uFFFD" "b");
  EXPECT_EQ(toValidUtf8("\xff" "中\xc0"), "\uFFFD中\uFFFD");
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), "\uFFFD");  // an encoded surrogate is invalid
  EXPECT_TRUE(isValidUtf8("中文 text"));
  EXPECT_FALSE(isValidUtf8("\xe4\xb8"));  // cut in the middle of a character
}

TEST(Utf8, CountsCodePointsNotBytes) {
  EXPECT_EQ(countRunes(""), 0u);
  EXPECT_EQ(countRunes("中文"), 2u);
  EXPECT_EQ(countRunes("😀a"), 2u);
  EXPECT_EQ(countRunes("\xff\xff"), 2u);
  EXPECT_EQ(runePrefixBytes("中文字", 2), 6u);
}

}  // namespace
}  // namespace velmo::base
