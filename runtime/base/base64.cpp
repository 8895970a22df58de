#include "base/base64.h"

#include <array>
#include <cstdint>

namespace velmo::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kSkip = 0xFE;  // line breaks
constexpr uint8_t kPad = 0xFD;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  table['='] = kPad;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t v = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
  *o++ = kAlphabet[v >> 18];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
}

bool decodeBase64InPlace(std::string& text) {
  // The write position never passes the read position: every four input
  // characters give at most three bytes.
  size_t write = 0;
  uint32_t quantum = 0;
  int filled = 0;   // characters in the current quantum, padding included
  int padding = 0;  // '=' seen in the current quantum
  bool finished = false;
  for (size_t read = 0; read < text.size(); ++read) {
    uint8_t v = kDecode[static_cast<unsigned char>(text[read])];
    if (v == kSkip) continue;
    if (v == kInvalid || finished) return false;
    if (v == kPad) {
      if (filled < 2) return false;  // "=" may only end a quantum of 2 or 3 data characters
      ++padding;
    } else {
      if (padding > 0) return false;  // data after padding
      quantum = quantum << 6 | v;
    }
    if (++filled < 4) continue;
    quantum <<= 6 * padding;
    text[write++] = static_cast<char>(quantum >> 16);
    if (padding < 2) text[write++] = static_cast<char>(quantum >> 8);
    if (padding < 1) text[write++] = static_cast<char>(quantum);
    finished = padding > 0;
    quantum = 0;
    filled = 0;
    padding = 0;
  }
  if (filled != 0) return false;
  text.resize(write);
  return true;
}

}  // namespace velmo::base
