/*
 * Builds the lines of an answer stream as strings and holds them until the response may begin. The
 * builders keep no state; HeldAnswerEvents takes their finished lines and, under one mutex,
 * queues, forwards or drops them. Whichever of release() and discard() comes first decides the
 * outcome, and the other then does nothing.
 */
#include "answers/answer_events.h"

#include "base/json_writer.h"
#include "chats/chat_records.h"

namespace velmo::answers {

namespace {

std::string textEvent(std::string_view type, std::string_view text) {
  std::string line;
  // The fixed text, quotes and longest type, "thinking", need 33 bytes; escapes in the text can
  // still make the string grow.
  line.reserve(text.size() + 40);
  line += "{\"content\":";
  base::appendJsonString(line, text);
  line += ",\"type\":\"";
  // Appended without escaping, so the type must be a plain word.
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

std::string queuedEvent() { return "{\"type\":\"queued\"}\n"; }

std::string thinkingEvent(std::string_view text) { return textEvent("thinking", text); }

std::string messageEvent(std::string_view text) { return textEvent("message", text); }

std::string doneEvent(const chats::Message& stored) {
  std::string line = "{\"message\":";
  chats::appendMessageJson(line, stored);
  line += ",\"type\":\"done\"}\n";
  return line;
}

std::string errorEvent(std::string_view message) {
  std::string line = "{\"error\":";
  base::appendJsonString(line, message);
  line += ",\"type\":\"error\"}\n";
  return line;
}

void HeldAnswerEvents::send(std::string line) {
  std::lock_guard lock(mu_);
  if (out_) {
    out_->send(std::move(line));
  } else if (!discarded_) {
    held_.push_back(std::move(line));
  }
}

// The header is set before the writer is created. The lock is kept while the held lines go out, so
// a concurrent send() cannot overtake them.
void HeldAnswerEvents::release() {
  std::lock_guard lock(mu_);
  if (out_ || discarded_) return;
  writer_.header().set("Content-Type", "application/x-ndjson");
  out_.emplace(writer_);
  for (std::string& line : held_) out_->send(std::move(line));
  held_.clear();
}

void HeldAnswerEvents::discard() {
  std::lock_guard lock(mu_);
  if (out_) return;
  discarded_ = true;
  held_.clear();
}

}  // namespace velmo::answers
