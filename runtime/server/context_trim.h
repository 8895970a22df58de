// Fitting a conversation into the engine's context. Sizes are estimated in
// characters (code points) plus fixed allowances, not in tokens: a message
// costs its text + 32, and each image part 1024 more. The newest messages are
// kept; the first one that does not fit ends the history there, except the
// newest, which is shortened instead. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/chat_request.h"

namespace velmo::server {

struct TrimmedContext {
  std::vector<engine::Message> messages;  // kept, oldest first
  int droppedMessages = 0;
  bool shortenedLatest = false;
};

int64_t contextMessageCost(const engine::Message& message);

// Budget = contextLength - max(contextLength / 4, 2048), at least 1.
TrimmedContext trimContextMessages(std::vector<engine::Message> messages, int contextLength);

// A plain text cut to `limit` code points (truncateRunes); in a list of parts
// only the first part with text is cut, images stay. Limits below 1 count as 1.
engine::Message trimMessageContent(engine::Message message, int64_t limit);

}  // namespace velmo::server
