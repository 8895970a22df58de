/*
 * Splits streamed model output into thinking and answer, even when a tag arrives in pieces.
 * buffer_ carries undecided text from one add call to the next, and the mode moves only forward,
 * from Detect or Thinking to Answer. The last call must pass final, which releases whatever is
 * still held back.
 */
#include "engine/reasoning.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace velmo::engine {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The text after an opening tag at the start of `trimmed`, itself trimmed.
std::string afterOpeningTag(std::string_view trimmed) {
  return std::string(base::trimLeftSpace(trimmed.substr(kOpenTag.size())));
}

}  // namespace

// Length of the longest unfinished start of tag at the end of text: "so </th" against "</think>"
// gives 4. A complete tag is not counted, so search for that first.
size_t trailingTagOverlap(std::string_view text, std::string_view tag) {
  if (tag.empty()) return 0;
  for (size_t k = tag.size() - 1; k >= 1; --k) {
    if (text.size() >= k && text.substr(text.size() - k) == tag.substr(0, k)) return k;
  }
  return 0;
}

ReasoningParser newReasoningParser(const std::string& modelId) {
  bool qwen3 = startsWith(base::lowerAscii(modelId), "qwen3-");
  return ReasoningParser(qwen3 ? ReasoningMode::Thinking : ReasoningMode::Detect);
}

bool ReasoningParser::consumeOpeningTag(bool final) {
  std::string_view trimmed = base::trimLeftSpace(buffer_);
  if (startsWith(trimmed, kOpenTag)) {
    // trimmed points into buffer_, so the remainder is built as a separate string before buffer_
    // is overwritten.
    buffer_ = afterOpeningTag(trimmed);
    maybeOpeningTag_ = false;
    return true;
  }
  // Nothing but white space, or the first bytes of "<think>": wait.
  if (!final && startsWith(kOpenTag, trimmed)) return false;
  maybeOpeningTag_ = false;
  return true;
}

ParsedPiece ReasoningParser::add(std::string_view chunk, bool final) {
  ParsedPiece out;
  buffer_.append(chunk);
  for (;;) {
    switch (mode_) {
      case ReasoningMode::Answer:
        // Everything after the thinking is answer, later "<think>" text included.
        out.content = std::move(buffer_);
        buffer_.clear();
        return out;

      case ReasoningMode::Detect: {
        std::string_view trimmed = base::trimLeftSpace(buffer_);
        if (startsWith(trimmed, kOpenTag)) {
          buffer_ = afterOpeningTag(trimmed);
          mode_ = ReasoningMode::Thinking;
          // Keeps the Thinking case from looking for a second opening tag.
          maybeOpeningTag_ = false;
          continue;
        }
        // "<thi" or an empty buffer waits for more; "<b" cannot become the tag and is answer at
        // once.
        if (!final && startsWith(kOpenTag, trimmed)) return out;
        // An answer without thinking keeps its leading white space.
        mode_ = ReasoningMode::Answer;
        continue;
      }

      case ReasoningMode::Thinking: {
        if (maybeOpeningTag_ && !consumeOpeningTag(final)) return out;
        size_t close = buffer_.find(kCloseTag);
        if (close != std::string::npos) {
          out.thinking.append(buffer_, 0, close);
          buffer_ = std::string(base::trimLeftSpace(std::string_view(buffer_).substr(close + kCloseTag.size())));
          mode_ = ReasoningMode::Answer;
          continue;
        }
        if (final) {
          // An unclosed thinking block stays thinking.
          out.thinking.append(buffer_);
          buffer_.clear();
          return out;
        }
        // For "ok</th" the "ok" goes out and 4 bytes stay, so a following "ink>" completes the
        // tag.
        size_t held = trailingTagOverlap(buffer_, kCloseTag);
        out.thinking.append(buffer_, 0, buffer_.size() - held);
        buffer_.erase(0, buffer_.size() - held);
        return out;
      }
    }
  }
}

}  // namespace velmo::engine
