// The NDJSON events of an answer stream and the writer that sends them. Each
// event is one JSON object with its keys in ascending order, one line, flushed
// at once. Once a write fails (the client went away) the writer stops writing
// but the answer goes on.
#pragma once

#include <string>
#include <string_view>

#include "server/chat_records.h"
#include "server/http/response_writer.h"

namespace velmo::server {

// Event lines, newline included.
std::string loadingEvent();
std::string preparingEvent(int attachmentCount);
std::string contextTruncatedEvent(int contextLength, int droppedMessages, bool shortenedLatest);
std::string generatingEvent();
std::string thinkingEvent(std::string_view text);
std::string messageEvent(std::string_view text);
std::string doneEvent(const Message& stored);
std::string errorEvent(std::string_view message);

class AnswerEventWriter {
 public:
  explicit AnswerEventWriter(http::ResponseWriter& writer) : writer_(writer) {}
  void send(std::string_view line);
  bool writable() const { return writable_; }

 private:
  http::ResponseWriter& writer_;
  bool writable_ = true;
};

}  // namespace velmo::server
