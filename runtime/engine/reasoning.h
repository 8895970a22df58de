// Separates a model's inline thinking ("<think>…</think>" at the start of its
// output) from its answer while the output streams in arbitrary chunks. Tags
// split across chunks are recognised: text that may be the start of a tag is
// held back (at most 7 bytes) until a later chunk decides. One parser serves
// one completion stream and is used from one thread.
#pragma once

#include <string>
#include <string_view>

namespace velmo::engine {

enum class ReasoningMode : unsigned char {
  Detect = 0,    // not yet known whether the output opens with thinking
  Thinking = 1,  // inside the thinking block
  Answer = 2,    // everything from here on is answer
};

struct ParsedPiece {
  std::string content;
  std::string thinking;
};

class ReasoningParser {
 public:
  explicit ReasoningParser(ReasoningMode mode) : mode_(mode) {}

  // Feeds one chunk of output. `final` is true exactly once, with an empty
  // chunk, to flush what was held back at the end of the stream.
  ParsedPiece add(std::string_view chunk, bool final);

  ReasoningMode mode() const { return mode_; }

 private:
  // Handles a possible opening tag at the start of the buffer. Returns false
  // when the parser must wait for more output.
  bool consumeOpeningTag(bool final);

  ReasoningMode mode_;
  std::string buffer_;
  bool maybeOpeningTag_ = true;
};

// Qwen3 models (ids beginning "qwen3-") think first without necessarily
// writing the opening tag; other models are detected from their output.
ReasoningParser newReasoningParser(const std::string& modelId);

// Length of the longest proper prefix of `tag` with which `text` ends; 0 if none.
size_t trailingTagOverlap(std::string_view text, std::string_view tag);

}  // namespace velmo::engine
