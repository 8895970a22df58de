#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::base {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const Case& c : cases) {
    std::string encoded;
    appendBase64(encoded, c.bytes);
    EXPECT_EQ(encoded, c.text);
    std::string decoded = c.text;
    ASSERT_TRUE(decodeBase64InPlace(decoded)) << c.text;
    EXPECT_EQ(decoded, c.bytes);
  }

  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7);
  std::string text;
  appendBase64(text, all);
  ASSERT_TRUE(decodeBase64InPlace(text));
  EXPECT_EQ(text, all);
}

TEST(Base64, IgnoresLineBreaksAndRefusesMalformedText) {
  std::string wrapped = "Zm9v\r\nYmFy\nZg=\n=";
  ASSERT_TRUE(decodeBase64InPlace(wrapped));
  EXPECT_EQ(wrapped, "foobarf");

  for (std::string bad : {"Zg", "Zm9", "Z===", "Zg==Zg==", "Zg=x", "Zm9v!", "Zm 9v", "=Zm9", "Zg==\n="}) {
    EXPECT_FALSE(decodeBase64InPlace(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmo::base
