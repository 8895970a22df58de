#include "base/base64.h"

#include <algorithm>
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

namespace {

// Walks `text` as base64, calling emit(bytes, count) for each decoded quantum
// (1 to 3 bytes). False when the text is not valid.
template <typename Emit>
bool walkBase64(std::string_view text, Emit&& emit) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  uint32_t quantum = 0;
  int filled = 0;   // characters in the current quantum, padding included
  int padding = 0;  // '=' seen in the current quantum
  bool finished = false;
  size_t i = 0;
  while (i < size) {
    // Most of a large upload: four data characters at a quantum's start.
    if (filled == 0 && !finished && i + 4 <= size) {
      uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
      if ((a | b | c | d) < 64) {
        uint32_t v = a << 18 | b << 12 | c << 6 | d;
        const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
        emit(bytes, 3);
        i += 4;
        continue;
      }
    }
    uint8_t v = kDecode[in[i++]];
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
    const char bytes[3] = {static_cast<char>(quantum >> 16), static_cast<char>(quantum >> 8),
                           static_cast<char>(quantum)};
    emit(bytes, static_cast<size_t>(3 - padding));
    finished = padding > 0;
    quantum = 0;
    filled = 0;
    padding = 0;
  }
  return filled == 0;
}

}  // namespace

std::optional<size_t> base64DecodedSize(std::string_view text) {
  size_t total = 0;
  if (!walkBase64(text, [&](const char*, size_t count) { total += count; })) return std::nullopt;
  return total;
}

bool decodeBase64(std::string_view text, const std::function<bool(std::string_view)>& sink, size_t pieceBytes) {
  pieceBytes = std::max<size_t>(pieceBytes, 3);
  std::string piece(pieceBytes, '\0');
  size_t used = 0;
  bool sinkRefused = false;
  bool valid = walkBase64(text, [&](const char* bytes, size_t count) {
    if (used + count > pieceBytes) {
      sinkRefused = sinkRefused || !sink(std::string_view(piece.data(), used));
      used = 0;
    }
    for (size_t k = 0; k < count; ++k) piece[used++] = bytes[k];
  });
  if (!valid || sinkRefused) return false;
  return used == 0 || sink(std::string_view(piece.data(), used));
}

}  // namespace velmo::base
