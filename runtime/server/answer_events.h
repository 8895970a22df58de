// The NDJSON events of an answer stream and the writer that sends them. Each
// event is one JSON object with its keys in ascending order, one line, flushed
// at once. Once a write fails (the client went away) the writer stops writing
// but the answer goes on.
//
// AnswerEventWriter sends on a thread of its own, so that reading the engine's
// stream and writing the client's overlap: each line costs a system call on
// either side, and one thread doing both halved the rate of a fast answer.
// Lines go out in the order given, each written and flushed by itself. While
// an AnswerEventWriter lives, only its thread touches the ResponseWriter; its
// destructor returns once every queued line has been sent (or dropped after a
// failed write). A client that reads slowly holds back send() once
// kMaxQueuedLines wait, as a blocking write would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  static constexpr size_t kMaxQueuedLines = 1024;

  explicit AnswerEventWriter(http::ResponseWriter& writer);
  ~AnswerEventWriter();
  AnswerEventWriter(const AnswerEventWriter&) = delete;
  AnswerEventWriter& operator=(const AnswerEventWriter&) = delete;

  void send(std::string line);
  bool writable() const { return writable_.load(); }

 private:
  void sendQueued();

  http::ResponseWriter& writer_;
  std::mutex mutex_;
  std::condition_variable queued_;  // a line waits, or the writer closes
  std::condition_variable room_;    // the queue has room again
  std::deque<std::string> lines_;
  bool closing_ = false;
  std::atomic<bool> writable_{true};
  std::thread sender_;
};

}  // namespace velmo::server
