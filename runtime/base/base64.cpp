#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

// Decodes up to `maxQuanta` quanta of four data characters into `out` (3
// bytes each), stopping before the first quantum that holds anything else
// (padding, a line break, an invalid byte); returns how many it decoded.
size_t decodeDataQuanta(const unsigned char* in, size_t maxQuanta, char* out) {
  size_t n = 0;
  for (; n < maxQuanta; ++n, in += 4) {
    uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) >= 64) break;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *out++ = static_cast<char>(v >> 16);
    *out++ = static_cast<char>(v >> 8);
    *out++ = static_cast<char>(v);
  }
  return n;
}

// The length of the run of data characters at the start of `in`, found 16
// bytes at a time (the vectors compile to SSE2 on any x86-64): the check
// alone of a large upload, several times faster than decoding it.
size_t dataRunLength(const unsigned char* in, size_t size) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Bytes) <= size; i += sizeof(Bytes)) {
    Bytes c;
    std::memcpy(&c, in + i, sizeof c);
    Bytes lower = c | 0x20;
    auto data = (lower - 'a' < 26) | (c - '0' < 10) | (c == '+') | (c == '/');
    uint64_t halves[2];
    std::memcpy(halves, &data, sizeof halves);
    if (~(halves[0] & halves[1]) != 0) break;
  }
  while (i < size && kDecode[in[i]] < 64) ++i;
  return i;
}

// Walks `text` as base64. Runs of whole data quanta go to
// bulk(input, maxQuanta), which decodes some of them and returns how many;
// everything else is checked here character by character, and each quantum
// completed so (1 to 3 bytes) goes to emit(bytes, count). False when the
// text is not valid.
template <typename Bulk, typename Emit>
bool walkBase64(std::string_view text, Bulk&& bulk, Emit&& emit) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  uint32_t quantum = 0;
  int filled = 0;   // characters in the current quantum, padding included
  int padding = 0;  // '=' seen in the current quantum
  bool finished = false;
  size_t i = 0;
  while (i < size) {
    if (filled == 0 && !finished && i + 4 <= size) {
      if (size_t quanta = bulk(in + i, (size - i) / 4); quanta > 0) {
        i += quanta * 4;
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
  bool valid = walkBase64(
      text,
      [&](const unsigned char* in, size_t maxQuanta) {
        size_t quanta = dataRunLength(in, maxQuanta * 4) / 4;
        total += quanta * 3;
        return quanta;
      },
      [&](const char*, size_t count) { total += count; });
  if (!valid) return std::nullopt;
  return total;
}

bool decodeBase64(std::string_view text, const std::function<bool(std::string_view)>& sink, size_t pieceBytes) {
  pieceBytes = std::max<size_t>(pieceBytes, 3);
  std::string piece(pieceBytes, '\0');
  size_t used = 0;
  bool sinkRefused = false;
  auto flush = [&] {
    sinkRefused = sinkRefused || !sink(std::string_view(piece.data(), used));
    used = 0;
  };
  bool valid = walkBase64(
      text,
      [&](const unsigned char* in, size_t maxQuanta) {
        if (pieceBytes - used < 3) flush();
        size_t quanta = decodeDataQuanta(in, std::min(maxQuanta, (pieceBytes - used) / 3), piece.data() + used);
        used += quanta * 3;
        return quanta;
      },
      [&](const char* bytes, size_t count) {
        if (used + count > pieceBytes) flush();
        for (size_t k = 0; k < count; ++k) piece[used++] = bytes[k];
      });
  if (!valid || sinkRefused) return false;
  return used == 0 || sink(std::string_view(piece.data(), used));
}

}  // namespace velmo::base
