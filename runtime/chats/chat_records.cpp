/*
 * Converts chats between the records in memory and their JSON text. Encoding goes from chat to
 * message to attachment through one writer that appends straight to the output string. Decoding
 * parses the whole text into a tree first, then fills the records in the same nesting and stops at
 * the first error. The field names stand in both directions, so they must be changed together, or
 * a saved value is lost at the next load.
 */
#include "chats/chat_records.h"

#include "base/json_fields.h"
#include "base/json_writer.h"

namespace velmo::chats {

using base::Error;
using base::Json;
using base::JsonWriter;
using base::Result;

// ---- Encoding --------------------------------------------------------------

namespace {

void writeAttachment(JsonWriter& w, const Attachment& a) {
  w.beginObject();
  w.field("name", a.name);
  w.field("media_type", a.mediaType);
  w.field("size", a.size);
  w.field("kind", a.kind);
  w.field("path", a.path);
  w.endObject();
}

void writeMessage(JsonWriter& w, const Message& m, RecordForm form) {
  w.beginObject();
  w.field("id", m.id);
  w.field("role", m.role);
  w.field("content", m.content);
  if (!m.thinking.empty()) w.field("thinking", m.thinking);
  if (!m.model.empty()) w.field("model", m.model);
  if (!m.attachments.empty()) {
    w.key("attachments");
    w.beginArray();
    for (const Attachment& a : m.attachments) writeAttachment(w, a);
    w.endArray();
  }
  // The substitute reason goes into a local view, so the record itself stays unchanged, and a
  // reason already set wins. Decoding does not read the unfinished flag: an answer cut off by a
  // crash comes back as an ordinary message with an error.
  std::string_view error = m.error;
  if (form == RecordForm::File && m.unfinished && error.empty()) error = kCutUnexpectedly;
  if (!error.empty()) w.field("error", error);
  w.field("created_at", m.createdAt);
  w.endObject();
}

void writeChat(JsonWriter& w, const Chat& chat, RecordForm form) {
  w.beginObject();
  w.field("id", chat.id);
  w.field("title", chat.title);
  w.field("model", chat.model);
  w.field("created_at", chat.createdAt);
  w.field("updated_at", chat.updatedAt);
  w.key("messages");
  w.beginArray();
  for (const Message& m : chat.messages) writeMessage(w, m, form);
  w.endArray();
  w.endObject();
}

}  // namespace

void appendChatJson(std::string& out, const Chat& chat, int indent, int depth, RecordForm form) {
  // The depth lets the text sit inside an enclosing object: the chat store passes indent 2 and
  // depth 1 for an entry of chats.json.
  JsonWriter w(out, indent, depth);
  writeChat(w, chat, form);
}

void appendMessageJson(std::string& out, const Message& message, int indent, int depth) {
  JsonWriter w(out, indent, depth);
  writeMessage(w, message, RecordForm::Reply);
}

std::string encodeChatsFile(const ChatMap& chats, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  JsonWriter w(out, 2);
  w.beginObject();
  for (const auto& [id, chat] : chats) {
    w.key(id);
    writeChat(w, chat, RecordForm::File);
  }
  w.endObject();
  return out;
}

// ---- Decoding --------------------------------------------------------------

namespace {

// Calls `each` for every element of an optional array field.
template <typename Each>
Result<void> readArray(const Json& object, const char* field, Each each) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return base::wrongType(field);
  for (const Json& element : *it) {
    // Elements before the failing one have already been added; decodeChatsFile drops the partly
    // filled map along with them.
    if (Result<void> r = each(element); !r) return r;
  }
  return {};
}

Result<void> checkObject(const Json& value, const char* what) {
  // Null passes, and the callers then leave the record at its defaults. As the element is added
  // before it is decoded, a null in a list still takes up a place: [null] gives one empty message.
  if (value.is_object() || value.is_null()) return {};
  return base::wrongType(what);
}

Result<void> decodeAttachment(const Json& value, Attachment& a) {
  if (Result<void> r = checkObject(value, "attachments"); !r) return r;
  if (value.is_null()) return {};
  // The braced list runs all the reads before the loop looks at the first result. When several
  // fields have the wrong type, the error of the first one listed is returned.
  for (auto r : {base::readStringField(value, "name", a.name), base::readStringField(value, "media_type", a.mediaType),
                 base::readIntField(value, "size", a.size), base::readStringField(value, "kind", a.kind),
                 base::readStringField(value, "path", a.path)}) {
    if (!r) return r;
  }
  return {};
}

Result<void> decodeMessage(const Json& value, Message& m) {
  if (Result<void> r = checkObject(value, "messages"); !r) return r;
  if (value.is_null()) return {};
  for (auto r : {base::readStringField(value, "id", m.id), base::readStringField(value, "role", m.role),
                 base::readStringField(value, "content", m.content), base::readStringField(value, "thinking", m.thinking),
                 base::readStringField(value, "model", m.model), base::readStringField(value, "error", m.error),
                 base::readStringField(value, "created_at", m.createdAt)}) {
    if (!r) return r;
  }
  return readArray(value, "attachments", [&](const Json& element) {
    // The new element is decoded in place. Its reference is used only until this call ends, so
    // later growth of the vector does no harm.
    return decodeAttachment(element, m.attachments.emplace_back());
  });
}

Result<void> decodeChat(const Json& value, Chat& chat) {
  if (Result<void> r = checkObject(value, "chat"); !r) return r;
  if (value.is_null()) return {};
  for (auto r : {base::readStringField(value, "id", chat.id), base::readStringField(value, "title", chat.title),
                 base::readStringField(value, "model", chat.model), base::readStringField(value, "created_at", chat.createdAt),
                 base::readStringField(value, "updated_at", chat.updatedAt)}) {
    if (!r) return r;
  }
  return readArray(value, "messages", [&](const Json& element) {
    return decodeMessage(element, chat.messages.emplace_back());
  });
}

}  // namespace

Result<ChatMap> decodeChatsFile(std::string_view text) {
  Result<Json> parsed = base::parseJson(text);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  ChatMap chats;
  if (root.is_null()) return chats;
  if (!root.is_object()) return Error("会话文件的顶层不是对象", base::ErrorKind::InvalidArgument);
  for (const auto& [id, value] : root.items()) {
    // The key decides where a chat is filed; its own "id" field is read separately. One bad chat
    // fails the whole load, so a caller never gets part of a file.
    if (Result<void> r = decodeChat(value, chats[id]); !r) return r.error();
  }
  return chats;
}

}  // namespace velmo::chats
