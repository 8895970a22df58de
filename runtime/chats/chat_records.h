// The conversation records the runtime keeps, answers with and stores in
// chats.json, and their JSON forms. Fields are listed in the order they are
// written, except a message's "error", written before "created_at";
// "thinking", "model", "attachments" and "error" of a message are left out
// when empty. Plain data: no locking here, the chat store owns the records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmo::chats {

struct Attachment {
  std::string name;       // base name as the user gave it, white space trimmed
  std::string mediaType;  // as the client sent it
  int64_t size = 0;       // bytes of the stored file
  std::string kind;       // "image" or "document"; empty in older records
  std::string path;       // attachments/<chat ID>/<random ID><extension>
};

struct Message {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string thinking;
  std::string model;  // the model that wrote an assistant message
  std::vector<Attachment> attachments;
  std::string createdAt;
  // Why an assistant answer ended before it was complete (the engine failed,
  // crashed or was taken for another chat), in the user's words. Never set on
  // a completed answer or one the user stopped.
  std::string error;
  // An answer still being written, in memory only. chats.json holds it with
  // kCutUnexpectedly as its reason, which is the truth should the runtime
  // die before the answer ends; the save at its end writes how it ended.
  bool unfinished = false;
};

// The reason an answer carries after the runtime ended without finishing it.
inline constexpr std::string_view kCutUnexpectedly = "回答已中断：Velmo 的本地服务在回答完成前意外结束";

// Which form a record is written in: as the runtime answers with it, or as it
// stands in chats.json (where an unfinished answer carries its reason).
enum class RecordForm { Reply, File };

struct Chat {
  std::string id;
  std::string title;
  std::string model;
  std::string createdAt;
  std::string updatedAt;
  std::vector<Message> messages;
};

// Chat ID -> chat; iterates in ascending byte order of the IDs, which is the
// key order of chats.json.
using ChatMap = std::map<std::string, Chat>;

// Appends `chat` as JSON to `out`: compact when `indent` < 0, else pretty
// with `indent` spaces per level starting at `depth` levels. Same bytes as
// base::encodeJson of the same record as a JSON tree, without building one.
void appendChatJson(std::string& out, const Chat& chat, int indent = -1, int depth = 0,
                    RecordForm form = RecordForm::Reply);
void appendMessageJson(std::string& out, const Message& message, int indent = -1, int depth = 0);

// The whole chats.json text: two-space indent, no trailing newline, <, > and &
// escaped. `sizeHint` reserves the output up front (e.g. the previous size).
// The chat store writes the same bytes chat by chat.
std::string encodeChatsFile(const ChatMap& chats, size_t sizeHint = 0);

// Reads a chats.json text. `null` is an empty map; unknown keys are ignored,
// missing or null fields stay empty, a value of the wrong type is an error.
base::Result<ChatMap> decodeChatsFile(std::string_view text);

}  // namespace velmo::chats
