/*
 * Converts a chat message by message, sorting each attachment with isDocumentAttachment: documents
 * are extracted into the message's text, images become parts that name their file. The first
 * attachment that cannot be read ends the whole conversion, and prepareAndGenerate stores that
 * error as the answer's reason.
 */
#include "answers/engine_messages.h"

#include "base/files.h"
#include "chats/attachments.h"
#include "documents/documents.h"

namespace velmo::answers {

using base::Error;
using base::Result;

namespace {

// The image goes to the engine as its file, which the request encodes; here
// it only has to be there and readable.
Result<engine::ContentPart> imagePart(const std::string& home, const chats::Attachment& attachment) {
  std::optional<std::string> path = chats::storedAttachmentPath(home, attachment.path);
  // A path that storedAttachmentPath does not resolve and a file that cannot be read give the same
  // error.
  if (!path || !base::isReadableFile(*path)) return Error("读取会话图片失败");
  return engine::ContentPart::imageFilePart(attachment.mediaType, std::move(*path));
}

Result<std::string> documentBlock(const std::string& home, const chats::Attachment& attachment) {
  std::optional<std::string> path = chats::storedAttachmentPath(home, attachment.path);
  // A recorded path that points outside the data directory reads as a
  // missing file would.
  Result<std::string> text = documents::extractDocument(path ? *path : std::string(), attachment.name);
  if (!text) return text.error();
  return documents::documentPrompt(attachment.name, *text);
}

Result<engine::Message> engineMessage(const std::string& home, const chats::Message& message, bool& hasImage) {
  // Only role and content are taken, so an earlier answer that failed goes in with the text it
  // had, and its error stays out.
  engine::Message out{message.role, message.content};
  if (message.attachments.empty()) return out;
  std::string text = message.content;
  std::vector<engine::ContentPart> images;
  for (const chats::Attachment& attachment : message.attachments) {
    if (isDocumentAttachment(attachment)) {
      Result<std::string> block = documentBlock(home, attachment);
      if (!block) return block.error();
      text += *block;
      continue;
    }
    Result<engine::ContentPart> image = imagePart(home, attachment);
    if (!image) return image.error();
    images.push_back(std::move(*image));
    // Only ever set, never cleared: the flag is shared by all messages of the chat, including
    // those that trimming drops later.
    hasImage = true;
  }
  if (images.empty()) {
    out.content = std::move(text);
    return out;
  }
  std::vector<engine::ContentPart> parts;
  parts.reserve(images.size() + 1);
  // The question and its document blocks form one part, the only one given text here, so
  // trimMessageContent cuts them together.
  if (!text.empty()) parts.push_back(engine::ContentPart::textPart(std::move(text)));
  for (engine::ContentPart& image : images) parts.push_back(std::move(image));
  out.content = std::move(parts);
  return out;
}

}  // namespace

bool isDocumentAttachment(const chats::Attachment& attachment) {
  if (attachment.kind == "document") return true;
  // Without a kind, "image/png" is an image, while "application/pdf" or an empty media type is a
  // document. Any other kind that is not empty makes an image, whatever the media type.
  return attachment.kind.empty() && attachment.mediaType.rfind("image/", 0) != 0;
}

bool chatHasImage(const chats::Chat& chat) {
  for (const chats::Message& message : chat.messages) {
    for (const chats::Attachment& attachment : message.attachments) {
      if (!isDocumentAttachment(attachment)) return true;
    }
  }
  return false;
}

Result<EngineConversation> buildEngineMessages(const std::string& home, const chats::Chat& chat) {
  EngineConversation conversation;
  conversation.messages.reserve(chat.messages.size());
  for (const chats::Message& message : chat.messages) {
    Result<engine::Message> converted = engineMessage(home, message, conversation.hasImage);
    if (!converted) return converted.error();
    // One engine message per chat message, in the same order; the caller's use of droppedMessages
    // as an index into the chat depends on it.
    conversation.messages.push_back(std::move(*converted));
  }
  return conversation;
}

}  // namespace velmo::answers
