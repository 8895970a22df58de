/*
 * Decides whether a vocabulary token may be sampled, using one strict UTF-8 decoder twice. The
 * first pass turns the token text into code points, which the alphabet table maps back to raw
 * bytes. The second checks that those bytes form complete, permitted characters on their own.
 */
#include "token_filter.h"

#include <array>

namespace velmo::tinymodel {

namespace {

// GPT-2's byte alphabet: printable Latin-1 bytes stand for themselves, the
// others are shifted to U+0100 and up in byte order.
std::array<int, 324> codePointToByte() {
  // 188 bytes map to themselves and the other 68 take 256 to 323, hence 324 slots; space (32) is
  // the 33rd shifted byte, so it lands on 288. Slots left at -1 are outside the alphabet.
  std::array<int, 324> map;
  map.fill(-1);
  int shifted = 0;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    int cp = printable ? b : 256 + shifted++;
    map[static_cast<size_t>(cp)] = b;
  }
  return map;
}

// Decodes one UTF-8 sequence at `i`; -1 for invalid input.
int32_t decodeUtf8(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // On failure `i` stays put, so callers must stop at -1 or loop forever.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) return -1;
  int32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + static_cast<size_t>(k));
    if ((cc >> 6) != 0x2) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<size_t>(len);
  return cp;
}

}  // namespace

std::optional<std::string> byteLevelDecode(const std::string& tokenText) {
  static const auto map = codePointToByte();
  std::string out;
  for (size_t i = 0; i < tokenText.size();) {
    int32_t cp = decodeUtf8(tokenText, i);
    if (cp < 0 || cp >= static_cast<int32_t>(map.size()) || map[static_cast<size_t>(cp)] < 0) return std::nullopt;
    out.push_back(static_cast<char>(map[static_cast<size_t>(cp)]));
  }
  return out;
}

bool mayBeSampled(const std::string& tokenText, int32_t tokenType) {
  if (tokenType != kTokenNormal) return false;
  auto bytes = byteLevelDecode(tokenText);
  // An empty result would skip the loop and be accepted.
  if (!bytes || bytes->empty()) return false;
  for (size_t i = 0; i < bytes->size();) {
    int32_t cp = decodeUtf8(*bytes, i);
    if (cp < 0) return false;
    if (cp == '<' || cp == '>' || cp == 0xFFFD || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  }
  return true;
}

}  // namespace velmo::tinymodel
