/*
 * Cuts incoming bytes at line feeds and passes each line on as a view, copying only lines that
 * span calls. feed() keeps an unfinished tail in buffer_ for the next call to complete, and
 * finish() hands over what remains.
 */
#include "engine/sse_reader.h"

namespace velmo::engine {

namespace {

std::string_view withoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

base::Error lineTooLongError() { return base::Error("读取推理引擎输出失败: 事件行超过 1 MiB"); }

SseLineReader::SseLineReader() { buffer_.reserve(kSseInitialBuffer); }

base::Result<bool> SseLineReader::feed(std::string_view bytes, const LineHandler& onLine) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      // The limit counts a carriage return but not the line feed, and is checked before appending,
      // so buffer_ never exceeds it.
      if (buffer_.size() + bytes.size() > kSseMaxLine) return lineTooLongError();
      buffer_.append(bytes);
      return true;
    }
    std::string_view piece = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    bool keepGoing;
    if (buffer_.empty()) {
      // The common case: the whole line is in this piece; no copy.
      if (piece.size() > kSseMaxLine) return lineTooLongError();
      keepGoing = onLine(withoutCarriageReturn(piece));
    } else {
      if (buffer_.size() + piece.size() > kSseMaxLine) return lineTooLongError();
      buffer_.append(piece);
      // This view points into buffer_, so it is valid only during the call.
      keepGoing = onLine(withoutCarriageReturn(buffer_));
      buffer_.clear();
    }
    // Stopping drops the rest of `bytes`.
    if (!keepGoing) return false;
  }
  return true;
}

base::Result<bool> SseLineReader::finish(const LineHandler& onLine) {
  if (buffer_.empty()) return true;
  std::string last = std::move(buffer_);
  buffer_.clear();
  return onLine(withoutCarriageReturn(last));
}

}  // namespace velmo::engine
