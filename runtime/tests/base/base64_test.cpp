#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace velmo::base {
namespace {

// Decodes in pieces of `pieceBytes`, checking that the size reported up front
// agrees with what arrives.
std::optional<std::string> decode(std::string_view text, size_t pieceBytes = 4) {
  std::string out;
  bool valid = decodeBase64(text, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), std::max<size_t>(pieceBytes, 3));
    out += piece;
    return true;
  }, pieceBytes);
  EXPECT_EQ(valid, base64DecodedSize(text).has_value()) << text;
  if (!valid) return std::nullopt;
  EXPECT_EQ(*base64DecodedSize(text), out.size());
  return out;
}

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
    EXPECT_EQ(decode(c.text), c.bytes);
  }

  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7);
  std::string text;
  appendBase64(text, all);
  for (size_t pieceBytes : {1, 3, 4, 100, 1 << 20}) EXPECT_EQ(decode(text, pieceBytes), all) << pieceBytes;
}

TEST(Base64, IgnoresLineBreaksAndRefusesMalformedText) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy\nZg=\n="), "foobarf");
  EXPECT_EQ(decode("Zm9\nvYmFy"), "foobar");

  for (std::string bad : {"Zg", "Zm9", "Z===", "Zg==Zg==", "Zg=x", "Zm9v!", "Zm 9v", "=Zm9", "Zg==\n=", "Zm9vYmFyZg=",
                          "Zm9vYmFy\"", "Zm9vYmFyZm9v="}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }

  // Long texts: line breaks every 76 characters, and faults far from the start.
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 13 + i / 7);
  std::string text;
  appendBase64(text, bytes);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  for (size_t pieceBytes : {5, 1 << 20}) EXPECT_EQ(decode(wrapped, pieceBytes), bytes) << pieceBytes;
  for (size_t at : {size_t{1001}, text.size() - 5}) {
    for (char fault : {'!', '=', ' ', '\0'}) {
      std::string bad = text;
      bad[at] = fault;
      EXPECT_FALSE(decode(bad, 1 << 20).has_value()) << at << " " << int(fault);
    }
  }

  // Every byte value in the middle of a long run of data: the alphabet decodes
  // (and encodes back to the same text), anything else is refused; a line
  // break leaves a character missing from the quanta.
  for (int b = 0; b < 256; ++b) {
    std::string sample = text.substr(0, 400);
    sample[37] = static_cast<char>(b);
    std::optional<std::string> decoded = decode(sample, 1 << 20);
    bool inAlphabet = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' ||
                      b == '/';
    ASSERT_EQ(decoded.has_value(), inAlphabet) << b;
    if (!decoded) continue;
    std::string again;
    appendBase64(again, *decoded);
    EXPECT_EQ(again, sample) << b;
  }

  // A sink that refuses (a full disk) ends the decoding.
  int calls = 0;
  EXPECT_FALSE(decodeBase64("Zm9vYmFy", [&](std::string_view) { return ++calls > 5; }, 3));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmo::base
