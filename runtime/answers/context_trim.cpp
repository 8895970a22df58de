/*
 * Measures every message before cutting anything, because the newest decides the way: when it
 * alone exceeds the budget it is shortened and stands alone, otherwise whole messages go from the
 * old end. No state is kept between calls.
 */
#include "answers/context_trim.h"

#include <algorithm>
#include <variant>

#include "base/utf8.h"

namespace velmo::answers {

namespace {

constexpr int64_t kMessageAllowance = 32;
constexpr int64_t kImageAllowance = 1024;

int64_t runes(const std::string& text) { return static_cast<int64_t>(base::countRunes(text)); }

}  // namespace

int64_t contextMessageCost(const engine::Message& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return runes(*text) + kMessageAllowance;
  const auto& parts = std::get<std::vector<engine::ContentPart>>(message.content);
  // Counted once per message, however many parts: 100 characters with two images cost 32 + 100 +
  // 2048 = 2180.
  int64_t cost = kMessageAllowance;
  for (const engine::ContentPart& part : parts) {
    cost += runes(part.text);
    if (part.imageUrl) cost += kImageAllowance;
  }
  return cost;
}

engine::Message trimMessageContent(engine::Message message, int64_t limit) {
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
  TrimmedContext result;
  if (messages.empty()) return result;
  int64_t length = contextLength;
  // A length of 8192 gives 8192 - 2048 = 6144. At 2048 or less the budget is 1, so even an empty
  // newest message, at 32, counts as too large.
  const int64_t budget = std::max<int64_t>(length - std::max<int64_t>(length / 4, 2048), 1);
  std::vector<int64_t> costs;
  costs.reserve(messages.size());
  int64_t total = 0;
  for (const engine::Message& message : messages) total += costs.emplace_back(contextMessageCost(message));

  size_t firstKept = 0;
  if (costs.back() > budget) {
    // The newest alone is too large: it is shortened, everything before goes.
    firstKept = messages.size() - 1;
    messages.back() = trimMessageContent(std::move(messages.back()), budget);
    result.shortenedLatest = true;
  } else if (total > budget) {
    const int64_t step = std::max<int64_t>(budget / 4, 1);
    // With a budget of 6144 the step is 1536: a total of 7000 is 856 over and drops at least 1536,
    // as does any total up to 7680.
    const int64_t dropAtLeast = (total - budget + step - 1) / step * step;
    int64_t dropped = 0;
    while (firstKept + 1 < messages.size() && dropped < dropAtLeast) dropped += costs[firstKept++];
  }
  // Also the index of the first kept message, by which prepareAndGenerate pairs the kept messages
  // with their stored ids.
  result.droppedMessages = static_cast<int>(firstKept);
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(firstKept));
  result.messages = std::move(messages);
  return result;
}

}  // namespace velmo::answers
