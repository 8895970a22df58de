// The NDJSON events of an answer stream and the writer that sends them. Each
// event is one JSON object with its keys in ascending order, one line, flushed
// at once. Once a write fails (the client went away) the writer stops writing
// but the answer goes on.
//
// AnswerEventWriter sends from a thread of its own (see http::LineSender): reading
// the engine's stream and writing the client's overlap, and the generation
// never waits for the client. A client that falls behind, with more than
// kMaxQueuedBytes of lines waiting or no line taken for kClientStallLimit,
// is dropped; the answer goes on into the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/chat_records.h"
#include "http/line_sender.h"
#include "http/response_writer.h"

namespace velmo::answers {

// Event lines, newline included.
std::string loadingEvent();
std::string preparingEvent(int attachmentCount);
std::string contextTruncatedEvent(int contextLength, int droppedMessages, bool shortenedLatest);
std::string generatingEvent();
// The question waits for another chat's answer to leave the engine; when its
// turn comes, "generating" follows again.
std::string queuedEvent();
std::string thinkingEvent(std::string_view text);
std::string messageEvent(std::string_view text);
std::string doneEvent(const chats::Message& stored);
std::string errorEvent(std::string_view message);

class AnswerEventWriter : public http::LineSender {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
  static constexpr std::chrono::milliseconds kClientStallLimit{2000};

  explicit AnswerEventWriter(http::ResponseWriter& writer)
      : http::LineSender(writer, http::ClientLimits{kMaxQueuedBytes, kClientStallLimit}) {}
};

// The events of an answer, held back until the question and the empty
// answer are on disk: the client hears of an answer only once a crash can no
// longer lose its question, while the engine's work runs beside that save.
// After release() the held lines go out in order (as NDJSON, through an
// AnswerEventWriter) and later ones at once; after discard() nothing is ever
// written, and the response is the caller's to write. Any thread may call
// any method.
class HeldAnswerEvents {
 public:
  explicit HeldAnswerEvents(http::ResponseWriter& writer) : writer_(writer) {}

  void send(std::string line);
  void release();
  void discard();

 private:
  http::ResponseWriter& writer_;
  std::mutex mu_;
  std::vector<std::string> held_;          // guarded by mu_
  bool discarded_ = false;                 // guarded by mu_
  std::optional<AnswerEventWriter> out_;   // guarded by mu_; made by release()
};

}  // namespace velmo::answers
