// Fitting a conversation into the engine's context. Sizes are estimated in
// characters (code points) plus fixed allowances, not in tokens: a message
// costs its text + 32, and each image part 1024 more. The newest messages are
// kept, the oldest dropped; the newest alone, when too large, is shortened.
//
// The start of what is kept moves in steps of a quarter of the budget, not
// by one message at each question: the engine keeps a chat's prompt and
// reads only what follows the part it holds, and a start that moved makes it
// read the whole history again, every time. So the history drops a few more
// messages at once, and then stays put for several questions. Pure
// functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/chat_request.h"

namespace velmo::answers {

struct TrimmedContext {
  std::vector<engine::Message> messages;  // kept, oldest first
  int droppedMessages = 0;
  bool shortenedLatest = false;
};

int64_t contextMessageCost(const engine::Message& message);

// Budget = contextLength - max(contextLength / 4, 2048), at least 1. When the
// messages cost more, the oldest are dropped until what was dropped costs at
// least the excess rounded up to a whole number of quarter budgets.
TrimmedContext trimContextMessages(std::vector<engine::Message> messages, int contextLength);

// A plain text cut to `limit` code points (truncateRunes); in a list of parts
// only the first part with text is cut, images stay. Limits below 1 count as 1.
engine::Message trimMessageContent(engine::Message message, int64_t limit);

}  // namespace velmo::answers
