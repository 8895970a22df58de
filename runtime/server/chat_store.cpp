/*
 * Keeps the chats in a map and rewrites the whole file after a change. Methods that edit an
 * existing chat take the lock exclusively, get the chat from findForChangeLocked, which drops its
 * cached text, edit it in place and finish with saveLocked. That encodes the chats without a
 * cached text and joins all the cached texts into the file. The cache must therefore follow the
 * map: a changed or deleted chat has to lose its entry before the save.
 */
#include "server/chat_store.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "server/chat_text.h"

namespace velmo::server {

using base::Error;
using base::Result;

namespace {

Error chatNotFound() { return Error(std::string(kChatNotFound), base::ErrorKind::NotFound); }

// The title a chat still called "新会话" takes from a user message.
std::string titleForFirstQuestion(const Message& message) {
  // Blank text falls through to the attachments only if there are some, so front() below has an
  // element. Spaces plus a document "report.pdf" take the title from "report.pdf".
  if (!base::trimSpace(message.content).empty() || message.attachments.empty()) {
    return titleFrom(message.content);
  }
  const Attachment& first = message.attachments.front();
  if (first.kind == "document") return titleFrom(first.name);
  return std::string(kImageChatTitle);
}

// Moves reasoning stored inline by older versions into its own field.
// Returns whether any message changed.
bool splitLegacyAnswers(ChatMap& chats) {
  bool changed = false;
  for (auto& [id, chat] : chats) {
    for (Message& m : chat.messages) {
      // An answer that already has separate reasoning is left alone, whatever its content looks
      // like.
      if (m.role != "assistant" || !m.thinking.empty()) continue;
      LegacyThinking split = splitLegacyThinking(m.content);
      if (!split.found) continue;
      m.thinking = std::move(split.thinking);
      m.content = std::move(split.answer);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// An empty clock, the default in newChatStore, becomes base::now, so clock_ can be called without
// a check.
ChatStore::ChatStore(std::string path, Clock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(base::now)) {}

Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, ChatStore::Clock clock) {
  auto store = std::make_unique<ChatStore>(std::move(path), std::move(clock));
  Result<std::string> content = base::readFile(store->path_);
  if (!content) {
    if (content.error().is(base::ErrorKind::NotFound)) return store;
    return content.error();
  }
  Result<ChatMap> chats = decodeChatsFile(*content);
  if (!chats) return Error::wrap("读取会话失败", chats.error());
  store->chats_ = std::move(*chats);
  store->lastFileSize_ = content->size();
  if (splitLegacyAnswers(store->chats_)) {
    // No other thread can reach the store yet; the lock is taken because saveLocked expects it to
    // be held. If this save fails, opening the store fails too.
    std::unique_lock lock(store->mu_);
    if (Result<void> saved = store->saveLocked(); !saved) return saved.error();
  }
  return store;
}

std::vector<Chat> ChatStore::list() const {
  std::vector<Chat> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(chats_.size());
    for (const auto& [id, chat] : chats_) out.push_back(chat);
  }
  // Sorts the copies after the lock is released, so changes do not wait for it. Chats with equal
  // timestamps come in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const Chat& a, const Chat& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

std::optional<Chat> ChatStore::get(const std::string& chatID) const {
  std::shared_lock lock(mu_);
  auto it = chats_.find(chatID);
  if (it == chats_.end()) return std::nullopt;
  return it->second;
}

// The pointer points into chats_ and may be used only while the caller holds mu_ exclusively.
Chat* ChatStore::findForChangeLocked(const std::string& chatID) {
  auto it = chats_.find(chatID);
  if (it == chats_.end()) return nullptr;
  encodedChats_.erase(chatID);
  return &it->second;
}

Result<Chat> ChatStore::create(const std::string& model) {
  Chat chat;
  chat.id = base::randomID();
  chat.title = std::string(kNewChatTitle);
  chat.model = model;
  chat.createdAt = clock_();
  chat.updatedAt = chat.createdAt;
  std::unique_lock lock(mu_);
  chats_[chat.id] = chat;
  encodedChats_.erase(chat.id);
  if (Result<void> saved = saveLocked(); !saved) return saved.error();
  return chat;
}

Result<void> ChatStore::append(const std::string& chatID, Message message) {
  std::unique_lock lock(mu_);
  Chat* chat = findForChangeLocked(chatID);
  if (!chat) return chatNotFound();
  // The title decides, not the number of messages: a chat renamed before its first question keeps
  // its name. This must run before the message is moved into the list.
  if (chat->title == kNewChatTitle && message.role == "user") {
    chat->title = titleForFirstQuestion(message);
  }
  chat->messages.push_back(std::move(message));
  chat->updatedAt = clock_();
  return saveLocked();
}

Result<void> ChatStore::updateMessage(const std::string& chatID, const Message& message) {
  std::unique_lock lock(mu_);
  Chat* chat = findForChangeLocked(chatID);
  if (!chat) return chatNotFound();
  auto it = std::find_if(chat->messages.begin(), chat->messages.end(),
                         [&](const Message& m) { return m.id == message.id; });
  if (it == chat->messages.end()) {
    return Error(std::string(kMessageNotFound), base::ErrorKind::NotFound);
  }
  *it = message;
  return saveLocked();
}

Result<void> ChatStore::rename(const std::string& chatID, std::string_view title) {
  std::unique_lock lock(mu_);
  Chat* chat = findForChangeLocked(chatID);
  if (!chat) return chatNotFound();
  chat->title = std::string(base::trimSpace(title));
  return saveLocked();
}

Result<void> ChatStore::setModel(const std::string& chatID, const std::string& model) {
  std::unique_lock lock(mu_);
  Chat* chat = findForChangeLocked(chatID);
  if (!chat) return chatNotFound();
  chat->model = model;
  chat->updatedAt = clock_();
  return saveLocked();
}

Result<Chat> ChatStore::prepareRegenerate(const std::string& chatID) {
  std::unique_lock lock(mu_);
  Chat* chat = findForChangeLocked(chatID);
  if (!chat) return chatNotFound();
  const std::vector<Message>& messages = chat->messages;
  size_t n = messages.size();
  // Testing n < 2 first keeps the unsigned n - 2 from wrapping around. A history of user,
  // assistant passes and shrinks to user; a lone user message is refused.
  if (n < 2 || messages[n - 1].role != "assistant" || messages[n - 2].role != "user") {
    return Error(std::string(kNothingToRegenerate), base::ErrorKind::InvalidArgument);
  }
  chat->messages.pop_back();
  chat->updatedAt = clock_();
  if (Result<void> saved = saveLocked(); !saved) return saved.error();
  return *chat;
}

Result<void> ChatStore::deleteChat(const std::string& chatID) {
  std::unique_lock lock(mu_);
  if (chats_.erase(chatID) == 0) return chatNotFound();
  // The file is assembled from the cached texts, so an entry left here would write the deleted
  // chat back.
  encodedChats_.erase(chatID);
  return saveLocked();
}

// The caller holds mu_ exclusively. After a failed write the new encodings stay cached, and the
// next save writes them.
Result<void> ChatStore::saveLocked() {
  for (const auto& [id, chat] : chats_) {
    if (!encodedChats_.contains(id)) encodedChats_.emplace(id, encodeChatForFile(chat));
  }
  // After a file of 80,000 bytes, 80,000 + 10,000 + 4,096 = 94,096 bytes are reserved.
  std::string data;
  // A little headroom so that a growing answer does not reallocate mid-assembly.
  data.reserve(lastFileSize_ + lastFileSize_ / 8 + 4096);
  assembleChatsFile(data, encodedChats_);
  if (Result<void> written = base::writeFileAtomic(path_, data); !written) return written;
  lastFileSize_ = data.size();
  return {};
}

}  // namespace velmo::server
