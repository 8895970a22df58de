/*
 * Decodes JSON text into an object and reads typed fields out of it, checking what each step
 * accepts and refuses. The value that decodeJsonObject yields goes to the field readers together
 * with an output variable, which also holds the default. The cases cover what counts as one
 * object, how surrogate escapes are converted and how deep the nesting may go.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::base {
namespace {

// `levels` arrays, one inside the other, around a number.
std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

TEST(JsonFields, AcceptsOneObjectAndTypedFieldsOnly) {
  EXPECT_TRUE(decodeJsonObject(" {\"a\":1} \n").ok());
  // A bare null counts as an object without fields, while an empty body is an error.
  EXPECT_TRUE(decodeJsonObject("null")->empty());
  for (const char* bad : {"", "[]", "1", "\"x\"", "{\"a\":1}{}", "{\"a\":", "{'a':1}"}) {
    EXPECT_FALSE(decodeJsonObject(bad).ok()) << bad;
  }

  auto object = decodeJsonObject(
      R"({"i":-5,"big":18446744073709551615,"f":1.5,"s":"x","b":true,"n":null})");
  ASSERT_TRUE(object.ok());
  int64_t i = 7;
  EXPECT_TRUE(readIntField(*object, "i", i).ok());
  EXPECT_EQ(i, -5);
  // A null or absent field is a success that leaves the output alone, so the 7 stored here
  // survives both reads.
  int64_t untouched = 7;
  EXPECT_TRUE(readIntField(*object, "n", untouched).ok());
  EXPECT_TRUE(readIntField(*object, "absent", untouched).ok());
  EXPECT_EQ(untouched, 7);
  // The number is 2^64 - 1, past the int64_t range, and must be refused instead of wrapping to -1.
  // Likewise 1.5 is not cut to 1.
  EXPECT_FALSE(readIntField(*object, "big", i).ok());
  EXPECT_FALSE(readIntField(*object, "f", i).ok());
  EXPECT_FALSE(readIntField(*object, "s", i).ok());
  std::string s;
  EXPECT_TRUE(readStringField(*object, "s", s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(readStringField(*object, "i", s).ok());
  bool b = false;
  EXPECT_TRUE(readBoolField(*object, "b", b).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(readBoolField(*object, "s", b).ok());
}

// A browser's JSON.stringify writes a lone surrogate as an escape; such a
// body is valid JSON and the surrogate reads as U+FFFD.
TEST(JsonFields, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"s":"a\ud83db"})", "a\uFFFDb"},
      {R"({"s":"\ude00"})", "\uFFFD"},
      {R"({"s":"end\uD83D"})", "end\uFFFD"},
      {R"({"s":"\ud83d\ude00"})", "\U0001F600"},
      {R"({"s":"\ud83d\ud83d\ude00"})", "\uFFFD\U0001F600"},
      {R"({"s":"\ud83d\u0041"})", "\uFFFDA"},
      {R"({"s":"\u0041\udc00"})", "A\uFFFD"},
      {R"({"s":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, not an escape
      {R"({"s":"<\u003c\n"})", "<<\n"},
  };
  for (const Case& c : cases) {
    auto object = decodeJsonObject(c.body);
    ASSERT_TRUE(object.ok()) << c.body << ": " << object.error().message();
    std::string text;
    ASSERT_TRUE(readStringField(*object, "s", text).ok()) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
  }
  // Replacement is for complete escapes inside a string. Missing hex digits, an unclosed string or
  // an escape outside a string still fail.
  for (const char* bad : {R"({"s":"\ud83"})", R"({"s":"\ud83d\u12"})", R"({"s":"\ud83d)", R"(\ud83d)"}) {
    EXPECT_FALSE(decodeJsonObject(bad).ok()) << bad;
  }
}

TEST(JsonFields, RefusesNestingPastTheLimit) {
  // The object and its field: kMaxJsonDepth levels in all.
  EXPECT_TRUE(decodeJsonObject(R"({"a":)" + nested(kMaxJsonDepth - 1) + "}").ok());
  // One array more than the limit is already refused. The 200000-level bodies must come back as an
  // ordinary error too, where unbounded recursion could exhaust the stack.
  for (const std::string& body : {R"({"a":)" + nested(kMaxJsonDepth) + "}", R"({"a":)" + nested(200000) + "}",
                                  std::string(200000, '{')}) {
    auto refused = decodeJsonObject(body);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  }
  // The user-visible text spells the limit out, so changing kMaxJsonDepth affects this
  // expectation.
  EXPECT_EQ(decodeJsonObject(R"({"a":)" + nested(kMaxJsonDepth) + "}").error().message(),
            "请求格式错误: 嵌套超过 32 层");
}

}  // namespace
}  // namespace velmo::base
