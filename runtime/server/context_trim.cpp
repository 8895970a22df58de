/*
 * Walks the history from its newest message back, charging each message's estimated cost to one
 * budget, then erases whatever lies before the oldest message that fitted. The cost and shortening
 * helpers both accept either form of content, a plain string or a list of parts. Nothing outlives
 * a call.
 */
#include "server/context_trim.h"

#include <algorithm>
#include <variant>

#include "base/utf8.h"

namespace velmo::server {

namespace {

constexpr int64_t kMessageAllowance = 32;
constexpr int64_t kImageAllowance = 1024;

int64_t runes(const std::string& text) { return static_cast<int64_t>(base::countRunes(text)); }

}  // namespace

int64_t contextMessageCost(const engine::Message& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return runes(*text) + kMessageAllowance;
  const auto& parts = std::get<std::vector<engine::ContentPart>>(message.content);
  int64_t cost = kMessageAllowance;
  for (const engine::ContentPart& part : parts) {
    cost += runes(part.text);
    if (part.imageURL) cost += kImageAllowance;
  }
  return cost;
}

engine::Message trimMessageContent(engine::Message message, int64_t limit) {
  // The clamp must precede the cast, since a negative limit would turn into a huge size_t.
  size_t runeLimit = static_cast<size_t>(std::max<int64_t>(limit, 1));
  if (auto* text = std::get_if<std::string>(&message.content)) {
    *text = base::truncateRunes(*text, runeLimit);
    return message;
  }
  auto& parts = std::get<std::vector<engine::ContentPart>>(message.content);
  auto withText = std::find_if(parts.begin(), parts.end(),
                               [](const engine::ContentPart& part) { return !part.text.empty(); });
  if (withText != parts.end()) withText->text = base::truncateRunes(withText->text, runeLimit);
  return message;
}

TrimmedContext trimContextMessages(std::vector<engine::Message> messages, int contextLength) {
  int64_t length = contextLength;
  // A length of 16384 reserves 4096 and leaves 12288; 4096 reserves 2048 and leaves 2048; 2048 or
  // less is lifted to 1.
  int64_t remaining = std::max<int64_t>(length - std::max<int64_t>(length / 4, 2048), 1);
  TrimmedContext result;
  size_t firstKept = messages.size();
  while (firstKept > 0) {
    size_t index = firstKept - 1;
    int64_t cost = contextMessageCost(messages[index]);
    if (cost <= remaining) {
      remaining -= cost;
      firstKept = index;
      continue;
    }
    // True only for the newest message, when nothing has been charged yet and remaining is still
    // the whole budget.
    if (index + 1 == messages.size()) {
      messages[index] = trimMessageContent(std::move(messages[index]), remaining);
      result.shortenedLatest = true;
      firstKept = index;
      result.droppedMessages = static_cast<int>(index);
    } else {
      // With 10 messages and a misfit at index 6, firstKept stays 7, so 7 are dropped and 3 kept.
      result.droppedMessages = static_cast<int>(index + 1);
    }
    break;
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(firstKept));
  result.messages = std::move(messages);
  return result;
}

}  // namespace velmo::server
