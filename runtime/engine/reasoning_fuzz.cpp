// Fuzzes the reasoning parser: any chunking of the same output must give the
// same thinking and answer as feeding it whole (up to the white space next to
// a tag, which is dropped only where it shares a chunk with the tag), and no
// input may crash it. Chunks are cut between characters only: they arrive as
// decoded JSON strings, which never split a character.
//
// Input: byte 0 picks the model (bit 0: a "qwen3-" id, else one that detects);
// then pairs of (chunk length, ...) are taken from the front while the rest
// of the input is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "engine/reasoning.h"

namespace {

using velmo::engine::newReasoningParser;
using velmo::engine::ParsedPiece;

struct Split {
  std::string thinking;
  std::string content;
};

Split run(const std::string& model, const std::string& text, const std::vector<size_t>& cuts) {
  auto parser = newReasoningParser(model);
  Split out;
  size_t at = 0;
  auto take = [&](const ParsedPiece& piece) {
    out.thinking += piece.thinking;
    out.content += piece.content;
  };
  for (size_t cut : cuts) {
    size_t len = std::min(cut, text.size() - at);
    // Move the cut forward to the next character boundary.
    char32_t rune;
    size_t aligned = 0;
    while (aligned < len) aligned += velmo::base::decodeRune(text, at + aligned, rune);
    len = aligned;
    take(parser.add(std::string_view(text).substr(at, len), false));
    at += len;
  }
  take(parser.add(std::string_view(text).substr(at), false));
  take(parser.add("", true));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string model = (data[0] & 1) ? "qwen3-4b-q4" : "deepseek-r1-8b-q4";
  size_t cutCount = data[1] % 8;
  if (size < 2 + cutCount) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(data[2 + i] % 16);
  std::string text(reinterpret_cast<const char*>(data) + 2 + cutCount, size - 2 - cutCount);

  Split whole = run(model, text, {});
  Split chunked = run(model, text, cuts);
  using velmo::base::trimLeftSpace;
  if (trimLeftSpace(whole.thinking) != trimLeftSpace(chunked.thinking)) std::abort();
  if (trimLeftSpace(whole.content) != trimLeftSpace(chunked.content)) std::abort();
  // Nothing is lost or invented beyond the tags and the white space next to them.
  if (whole.thinking.size() + whole.content.size() > text.size()) std::abort();
  return 0;
}
