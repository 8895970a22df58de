// Fuzzes the event-stream line reader and the event decoding behind it: the
// lines must not depend on how the body is cut into pieces, and no input may
// crash the decoder or the stream of deltas.
//
// Input: byte 0 is the piece length (1 to 256); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/completion_stream.h"
#include "engine/sse_reader.h"

namespace {

using velmo::engine::SseLineReader;

struct Read {
  std::vector<std::string> lines;
  bool failed = false;
};

Read readInPieces(std::string_view body, size_t piece) {
  SseLineReader reader;
  Read out;
  auto onLine = [&](std::string_view line) {
    out.lines.emplace_back(line);
    return true;
  };
  for (size_t at = 0; at < body.size(); at += piece) {
    if (!reader.feed(body.substr(at, piece), onLine).ok()) {
      out.failed = true;
      return out;
    }
  }
  (void)reader.finish(onLine);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = static_cast<size_t>(data[0]) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Read whole = readInPieces(body, body.size() + 1);
  Read pieces = readInPieces(body, piece);
  if (whole.failed != pieces.failed) std::abort();
  if (!whole.failed && whole.lines != pieces.lines) std::abort();

  velmo::engine::DeltaSink sink = [](const velmo::engine::Delta& d) -> velmo::base::Result<void> {
    if (d.content.empty() && d.thinking.empty()) std::abort();
    return {};
  };
  velmo::engine::CompletionStream stream("qwen3-4b-q4", sink);
  for (const auto& line : whole.lines) {
    if (!stream.line(line)) break;
  }
  (void)stream.finish();
  return 0;
}
