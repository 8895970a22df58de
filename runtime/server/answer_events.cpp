/*
 * Builds the JSON lines of an answer stream and passes them from the answering thread to a sending
 * thread. send() appends to a bounded queue under the mutex; sendQueued() takes the whole queue at
 * once and writes it with the mutex free, so new lines can gather meanwhile. A failed write clears
 * writable_, after which send() drops its line. The destructor joins the sender, so the
 * ResponseWriter must outlive the object.
 */
#include "server/answer_events.h"

#include "base/json_writer.h"
#include "server/chat_records.h"

namespace velmo::server {

namespace {

std::string textEvent(std::string_view type, std::string_view text) {
  std::string line;
  // The 40 spare bytes cover the 33 that quotes, keys and the longer type, thinking, add; escapes
  // in the text can still make the line grow.
  line.reserve(text.size() + 40);
  line += "{\"content\":";
  base::appendJsonString(line, text);
  line += ",\"type\":\"";
  line += type;
  line += "\"}\n";
  return line;
}

}  // namespace

std::string loadingEvent() { return "{\"type\":\"loading\"}\n"; }

std::string preparingEvent(int attachmentCount) {
  return "{\"attachment_count\":" + std::to_string(attachmentCount) + ",\"type\":\"preparing\"}\n";
}

std::string contextTruncatedEvent(int contextLength, int droppedMessages, bool shortenedLatest) {
  return "{\"context_length\":" + std::to_string(contextLength) +
         ",\"dropped_messages\":" + std::to_string(droppedMessages) +
         ",\"shortened_latest\":" + (shortenedLatest ? "true" : "false") + ",\"type\":\"context_truncated\"}\n";
}

std::string generatingEvent() { return "{\"type\":\"generating\"}\n"; }

std::string thinkingEvent(std::string_view text) { return textEvent("thinking", text); }

std::string messageEvent(std::string_view text) { return textEvent("message", text); }

std::string doneEvent(const Message& stored) {
  std::string line = "{\"message\":";
  appendMessageJson(line, stored);
  line += ",\"type\":\"done\"}\n";
  return line;
}

std::string errorEvent(std::string_view message) {
  std::string line = "{\"error\":";
  base::appendJsonString(line, message);
  line += ",\"type\":\"error\"}\n";
  return line;
}

AnswerEventWriter::AnswerEventWriter(http::ResponseWriter& writer)
    : writer_(writer), sender_([this] { sendQueued(); }) {}

AnswerEventWriter::~AnswerEventWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex; otherwise the sender could test closing_ just before the change and
    // then sleep through the notification.
    closing_ = true;
  }
  queued_.notify_one();
  sender_.join();
}

void AnswerEventWriter::send(std::string line) {
  bool wasEmpty = false;
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return lines_.size() < kMaxQueuedLines || !writable_; });
    if (!writable_) return;
    wasEmpty = lines_.empty();
    lines_.push_back(std::move(line));
  }
  // The sender only sleeps on an empty queue.
  if (wasEmpty) queued_.notify_one();
}

void AnswerEventWriter::sendQueued() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return !lines_.empty() || closing_; });
      // An empty queue here means closing. Lines still waiting when the writer closes are taken
      // first.
      if (lines_.empty()) return;
      batch.swap(lines_);
    }
    room_.notify_all();
    for (const std::string& line : batch) {
      if (!writer_.write(line) || !writer_.flush()) {
        std::lock_guard lock(mutex_);
        writable_ = false;
        lines_.clear();
        break;
      }
    }
    batch.clear();
    // Callers may have filled the queue again while the batch was being written. The failure
    // emptied it, and they must be woken to see that.
    if (!writable_) room_.notify_all();
  }
}

}  // namespace velmo::server
