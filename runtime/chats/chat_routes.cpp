/*
 * Answers the chat requests by checking the input, calling the chat store and writing the result
 * or an error message. One object, made at registration, serves all the routes and keeps no state
 * of a single request. A handler returns right after writing an error, so a second response never
 * follows it. Chats are read as copies, so a response is built without holding up changes in the
 * store.
 */
#include "chats/chat_routes.h"

#include <charconv>
#include <memory>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "chats/attachments.h"
#include "chats/chat_store.h"
#include "engine/manager.h"
#include "http/json_body.h"
#include "http/json_response.h"

namespace velmo::chats {

namespace {

// Counted in code points, not bytes: 60 Chinese characters take 180 bytes in UTF-8 and still pass.
// The error text in renameChat names the same number.
constexpr size_t kMaxTitleRunes = 60;

void writeChat(http::ResponseWriter& writer, int status, const Chat& chat) {
  std::string text;
  appendChatJson(text, chat);
  (void)http::writeEncodedJson(writer, status, std::move(text));
}

// A decimal integer with an optional sign, as the preview index is given.
std::optional<int64_t> parseIndex(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so the plus is removed here. "+2" gives
  // 2 and "-1" gives -1, which the caller refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The first test catches text without digits and numbers too large for 64 bits, the second
  // catches trailing characters, as in "2x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The handlers may run on several threads at once; the members do not change after construction.
// The store and the engine are held by reference and must outlive this object.
class ChatRoutes {
 public:
  explicit ChatRoutes(const ChatRouteDependencies& dependencies) : dependencies_(dependencies) {}

  void listChats(http::ResponseWriter& w, http::Request& r);
  void createChat(http::ResponseWriter& w, http::Request& r);
  void getChat(http::ResponseWriter& w, http::Request& r);
  void getAttachmentPreview(http::ResponseWriter& w, http::Request& r);
  void renameChat(http::ResponseWriter& w, http::Request& r);
  void deleteChat(http::ResponseWriter& w, http::Request& r);

 private:
  ChatStore& store() const { return dependencies_.chats; }
  const std::string& home() const { return dependencies_.home; }
  // The chat the path names; responds 404 when there is none.
  std::optional<Chat> findChat(http::ResponseWriter& w, http::Request& r) const;

  const ChatRouteDependencies dependencies_;
};

void ChatRoutes::listChats(http::ResponseWriter& w, http::Request&) {
  std::vector<Chat> chats = store().list();
  // A rough size that only saves reallocations; longer texts still fit. Three chats with ten
  // messages between them reserve 16 + 768 + 2560 = 3344 bytes.
  size_t estimate = 16;
  for (const Chat& chat : chats) estimate += 256 + chat.messages.size() * 256;
  std::string text;
  text.reserve(estimate);
  text += "{\"chats\":[";
  for (size_t i = 0; i < chats.size(); ++i) {
    if (i > 0) text += ',';
    appendChatJson(text, chats[i]);
  }
  text += "]}";
  (void)http::writeEncodedJson(w, 200, std::move(text));
}

void ChatRoutes::createChat(http::ResponseWriter& w, http::Request& r) {
  base::Result<base::Json> body = http::readJsonObject(r);
  std::string model;
  // The body is tested first, since it can be read only when parsing succeeded. A missing field
  // leaves the model empty, which the last test catches.
  if (!body || !base::readStringField(*body, "model", model) || model.empty()) {
    http::writeError(w, 400, "请选择模型");
    return;
  }
  base::Result<Chat> chat = store().create(model);
  if (!chat) {
    http::writeError(w, 500, chat.error().message());
    return;
  }
  writeChat(w, 201, *chat);
}

std::optional<Chat> ChatRoutes::findChat(http::ResponseWriter& w, http::Request& r) const {
  std::optional<Chat> chat = store().get(std::string(r.pathValue("id")));
  // The response is complete at this point, so a caller that gets nullopt must return without
  // writing.
  if (!chat) http::writeError(w, 404, kChatNotFound);
  return chat;
}

void ChatRoutes::getChat(http::ResponseWriter& w, http::Request& r) {
  if (std::optional<Chat> chat = findChat(w, r)) writeChat(w, 200, *chat);
}

void ChatRoutes::getAttachmentPreview(http::ResponseWriter& w, http::Request& r) {
  std::optional<Chat> chat = findChat(w, r);
  if (!chat) return;
  std::optional<int64_t> index = parseIndex(r.pathValue("index"));
  if (!index || *index < 0) {
    http::writeError(w, 400, "附件索引无效");
    return;
  }
  // Points into this function's own copy of the chat, so it stays valid while the stored chat
  // changes.
  const Attachment* found = nullptr;
  for (const Message& m : chat->messages) {
    if (m.id != r.pathValue("messageId")) continue;
    // The index is not negative here, so the cast keeps its value. With two attachments, 0 and 1
    // are found, and 2 leaves the pointer null and ends in a 404.
    if (static_cast<uint64_t>(*index) < m.attachments.size()) found = &m.attachments[static_cast<size_t>(*index)];
    break;
  }
  // Both the kind and the media type must say image, because the media type is sent back as the
  // Content-Type.
  if (!found || found->kind != "image" || found->mediaType.rfind("image/", 0) != 0) {
    http::writeError(w, 404, "图片附件不存在");
    return;
  }
  std::optional<std::string> path = storedAttachmentPath(home(), found->path);
  if (!path) {
    http::writeError(w, 400, "附件路径无效");
    return;
  }
  base::Result<std::string> bytes = base::readFile(*path);
  if (!bytes) {
    http::writeError(w, 404, "图片附件不存在");
    return;
  }
  w.header().set("Content-Type", found->mediaType);
  // The preview must not be kept in caches, and nosniff stops a browser from guessing another type
  // from the bytes.
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  (void)w.write(*bytes);
}

void ChatRoutes::renameChat(http::ResponseWriter& w, http::Request& r) {
  base::Result<base::Json> body = http::readJsonObject(r);
  std::string title;
  if (!body || !base::readStringField(*body, "title", title) || base::trimSpace(title).empty()) {
    http::writeError(w, 400, "会话名称不能为空");
    return;
  }
  // The limit applies to the trimmed title because that is what the store keeps; spaces around it
  // do not count.
  if (base::countRunes(base::trimSpace(title)) > kMaxTitleRunes) {
    http::writeError(w, 400, "会话名称不能超过 60 个字符");
    return;
  }
  if (base::Result<void> renamed = store().rename(std::string(r.pathValue("id")), title); !renamed) {
    http::writeError(w, 404, renamed.error().message());
    return;
  }
  http::writeOk(w);
}

void ChatRoutes::deleteChat(http::ResponseWriter& w, http::Request& r) {
  std::string chatId(r.pathValue("id"));
  // The store goes first, so an unknown chat ID ends here before any file or engine state is
  // touched.
  if (base::Result<void> deleted = store().deleteChat(chatId); !deleted) {
    http::writeError(w, 404, deleted.error().message());
    return;
  }
  removeChatAttachments(home(), chatId);
  dependencies_.engine.forgetChat(chatId);
  http::writeOk(w);
}

}  // namespace

void registerChatRoutes(http::Router& router, const ChatRouteDependencies& dependencies) {
  // A shared pointer, so that the handlers can keep the object after this function returns.
  auto routes = std::make_shared<ChatRoutes>(dependencies);
  router.handle("GET", "/v1/chats", http::memberHandler(routes, &ChatRoutes::listChats));
  router.handle("POST", "/v1/chats", http::memberHandler(routes, &ChatRoutes::createChat));
  router.handle("GET", "/v1/chats/{id}", http::memberHandler(routes, &ChatRoutes::getChat));
  // The names in braces must match the pathValue calls in the handlers.
  router.handle("GET", "/v1/chats/{id}/messages/{messageId}/attachments/{index}",
                http::memberHandler(routes, &ChatRoutes::getAttachmentPreview));
  router.handle("PATCH", "/v1/chats/{id}", http::memberHandler(routes, &ChatRoutes::renameChat));
  router.handle("DELETE", "/v1/chats/{id}", http::memberHandler(routes, &ChatRoutes::deleteChat));
}

}  // namespace velmo::chats
