// The chat store: every conversation in memory, mirrored whole into
// chats.json after each change. Request handlers and answer streams of
// different chats call it from many threads at once.
//
// Locking: one readers-writer lock. list and get hold it shared and return
// copies; every change holds it exclusively through its file write, so writes
// never interleave and the file always matches one state of the map. A change
// whose save fails stays in memory and reaches the file with the next
// successful save. Files are written atomically (.tmp, fsync, rename).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/chat_records.h"

namespace velmo::server {

inline constexpr std::string_view kChatNotFound = "会话不存在";
inline constexpr std::string_view kMessageNotFound = "消息不存在";
inline constexpr std::string_view kNothingToRegenerate = "当前没有可重新生成的回复";

class ChatStore {
 public:
  // Source of timestamps; base::now outside tests.
  using Clock = std::function<std::string()>;

  ChatStore(std::string path, Clock clock);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // All chats, latest `updatedAt` first (byte order of the timestamps).
  std::vector<Chat> list() const;
  std::optional<Chat> get(const std::string& chatID) const;

  base::Result<Chat> create(const std::string& model);
  // Appends and counts as activity; a user message may give a new chat its
  // title.
  base::Result<void> append(const std::string& chatID, Message message);
  // Replaces the first message with the same ID in full; not activity.
  base::Result<void> updateMessage(const std::string& chatID, const Message& message);
  // Sets the title, white space trimmed; not activity.
  base::Result<void> rename(const std::string& chatID, std::string_view title);
  base::Result<void> setModel(const std::string& chatID, const std::string& model);
  // Drops a final assistant answer that follows a user question and returns
  // the chat as it now is.
  base::Result<Chat> prepareRegenerate(const std::string& chatID);
  // Named so because `delete` is reserved; the attachment files are the
  // caller's to remove.
  base::Result<void> deleteChat(const std::string& chatID);

 private:
  friend base::Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, Clock clock);

  base::Result<void> saveLocked();
  // The chat for a change: its cached encoding is dropped, so the next save
  // encodes it afresh.
  Chat* findForChangeLocked(const std::string& chatID);

  mutable std::shared_mutex mu_;
  std::string path_;
  ChatMap chats_;
  // Chat ID -> the chat as it appears in chats.json, for every chat unchanged
  // since the last save: a save of a long history re-encodes one chat, not all.
  std::map<std::string, std::string> encodedChats_;
  Clock clock_;
  size_t lastFileSize_ = 0;  // reserve hint for the next file text
};

// Opens the store kept in `path`: a missing file is an empty store (nothing
// written); an unreadable file is the system's error; an unparseable one is
// "读取会话失败: <cause>". Answers of older versions with reasoning inline are
// split into their own field and the file is rewritten at once.
base::Result<std::unique_ptr<ChatStore>> newChatStore(std::string path,
                                                      ChatStore::Clock clock = nullptr);

}  // namespace velmo::server
