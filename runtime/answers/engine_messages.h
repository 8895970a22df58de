// Turns a stored conversation into the engine's messages: a message without
// attachments as its plain text; otherwise its text with one block per
// document appended, and, when it has images, a list of parts (the text
// first when not empty, then one image part per image in attachment order,
// naming the file that the engine request encodes inline). Assistant
// reasoning is never sent back. Files are read afresh for every answer;
// nothing is cached.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "chats/chat_records.h"
#include "engine/chat_request.h"

namespace velmo::answers {

struct EngineConversation {
  std::vector<engine::Message> messages;
  bool hasImage = false;
};

// Errors are the user's message: the document reader's, or "读取会话图片失败".
base::Result<EngineConversation> buildEngineMessages(const std::string& home, const chats::Chat& chat);

// A document when its kind says so, or when an older record without a kind
// has a media type that is not an image's.
bool isDocumentAttachment(const chats::Attachment& attachment);

// Some message of the chat has an image attached.
bool chatHasImage(const chats::Chat& chat);

}  // namespace velmo::answers
