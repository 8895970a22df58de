/*
 * Decodes and encodes UTF-8 one code point at a time. Counting, cutting, trimming, validating and
 * repairing all advance by the length decodeRune returns, which is at least 1, so their loops end
 * on broken input too. An invalid byte comes back as U+FFFD with length 1, while a real U+FFFD in
 * the text has length 3. Code that must tell the two apart therefore tests for length 1 on a byte
 * of 0x80 or more.
 */
#include "base/utf8.h"

namespace velmo::base {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
// Code points kept free for kTruncationMarker, which has 22. A marker longer than this would push
// cut texts over the limit.
constexpr size_t kMarkerReserve = 24;
}  // namespace

// pos must be below s.size(), since the first byte is read without a check.
size_t decodeRune(std::string_view s, size_t pos, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  out = kReplacement;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text is invalid; only its first byte is consumed here,
  // and the rest are judged one by one.
  if (pos + len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 1;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 AF, for example,
  // gives 0x2F, which is below the three-byte minimum of 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
  out = c;
  return len;
}

// Does not check c, so the caller must pass a valid code point. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t countRunes(std::string_view text) {
  size_t n = 0;
  char32_t c;
  for (size_t i = 0; i < text.size(); i += decodeRune(text, i, c)) ++n;
  return n;
}

size_t runePrefixBytes(std::string_view text, size_t limit) {
  size_t i = 0;
  char32_t c;
  for (size_t n = 0; n < limit && i < text.size(); ++n) i += decodeRune(text, i, c);
  return i;
}

std::string truncateRunes(std::string_view text, size_t limit) {
  size_t whole = runePrefixBytes(text, limit);
  if (whole == text.size()) return std::string(text);
  if (limit <= kMarkerReserve) return std::string(text.substr(0, whole));
  // With a limit of 100, a longer text keeps 76 code points and the marker brings it to 98.
  std::string out(text.substr(0, runePrefixBytes(text, limit - kMarkerReserve)));
  out += kTruncationMarker;
  return out;
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimLeftSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t len = decodeRune(text, i, c);
    if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) break;  // invalid byte
    if (!isSpaceRune(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trimSpace(std::string_view text) {
  text = trimLeftSpace(text);
  // Walk back over whole code points: find the start of the last rune each time.
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    // Steps back over at most three continuation bytes, as a code point has no more than four
    // bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    size_t len = decodeRune(text, start, c);
    if (start + len != end) break;  // not a whole rune ending here: invalid, stop
    if (len == 1 && static_cast<unsigned char>(text[start]) >= 0x80) break;
    if (!isSpaceRune(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

bool isValidUtf8(std::string_view text) {
  char32_t c;
  for (size_t i = 0; i < text.size();) {
    size_t len = decodeRune(text, i, c);
    if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) return false;
    i += len;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inInvalidRun = false;
  char32_t c;
  for (size_t i = 0; i < text.size();) {
    size_t len = decodeRune(text, i, c);
    bool invalid = len == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    if (invalid) {
      // Only the first byte of an invalid run writes a replacement: 'a' FF FE 'b' becomes 'a'
      // U+FFFD 'b'.
      if (!inInvalidRun) appendRune(out, kReplacement);
    } else {
      out.append(text.substr(i, len));
    }
    inInvalidRun = invalid;
    i += len;
  }
  return out;
}

}  // namespace velmo::base
