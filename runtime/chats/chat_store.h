// The chat store: every conversation in memory, mirrored whole into
// chats.json. Request handlers and answer streams of different chats call it
// from many threads at once.
//
// Locking: mu_ (readers-writer) guards the map. list and get hold it shared
// and return copies; a change holds it exclusively only while it edits the
// map, never during file I/O. saveMu_ serialises the file writes: a save
// takes it, then takes a snapshot of the map under mu_ shared, and writes
// that snapshot after releasing mu_. Lock order: saveMu_, then mu_.
//
// Every change gets a version number. A save writes the newest state there is
// when it starts, so a save that waited for another one finds its change
// already written (one write serves every change made meanwhile), and a file
// never goes back to an older state. A change whose save fails stays in
// memory and reaches the file with the next successful save. Files are
// written atomically (.tmp, fsync, rename, directory fsync).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chats/chat_records.h"

namespace velmo::chats {

inline constexpr std::string_view kChatNotFound = "会话不存在";
inline constexpr std::string_view kMessageNotFound = "消息不存在";
inline constexpr std::string_view kNothingToRegenerate = "当前没有可重新生成的回复";

// When a change reaches chats.json.
enum class Durability {
  // On disk before the call returns: every change a client is told about.
  Now,
  // In memory only, written by the next save; for a change that the caller
  // saves together with its next one (a question and the answer it starts).
  WithNextSave,
  // A partial answer: written when the last save is at least
  // partialSaveInterval(size of chats.json) old, else with the next save.
  WhenDue,
};

// How long partial answers wait between saves: 300 ms for a small file, and
// in proportion to the file's size above that (about 0.7 s per MiB), so that
// streaming answers write a bounded number of bytes per second whatever the
// length of the history.
std::chrono::milliseconds partialSaveInterval(size_t fileBytes);

class ChatStore {
 public:
  // Source of timestamps; base::timestampNow outside tests.
  using Clock = std::function<std::string()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // Writes chats.json from its pieces; base::writeFileAtomic outside tests.
  using FileWriter = std::function<base::Result<void>(const std::string&, std::span<const std::string_view>)>;

  // What tests replace; empty members take the defaults.
  struct Hooks {
    Clock clock;
    SteadyClock steadyClock;
    FileWriter writeFile;
  };

  ChatStore(std::string path, Hooks hooks);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // All chats, latest `updatedAt` first (byte order of the timestamps).
  std::vector<Chat> list() const;
  std::optional<Chat> get(const std::string& chatId) const;

  base::Result<Chat> create(const std::string& model);
  // Appends and counts as activity; a user message may give a new chat its
  // title.
  base::Result<void> append(const std::string& chatId, Message message, Durability durability = Durability::Now);
  // Replaces the first message with the same ID in full; not activity.
  base::Result<void> updateMessage(const std::string& chatId, const Message& message,
                                   Durability durability = Durability::Now);
  // Removes the message with this ID (an answer that could not begin).
  base::Result<void> removeMessage(const std::string& chatId, const std::string& messageId,
                                   Durability durability = Durability::Now);
  // Stores a completed answer and makes its model the chat's model (which
  // counts as activity), in one save.
  base::Result<void> completeAnswer(const std::string& chatId, const Message& answer);
  // Sets the title, white space trimmed; not activity.
  base::Result<void> rename(const std::string& chatId, std::string_view title);
  base::Result<void> setModel(const std::string& chatId, const std::string& model);
  // Drops a final assistant answer that follows a user question and returns
  // the chat as it now is.
  base::Result<Chat> prepareRegenerate(const std::string& chatId, Durability durability = Durability::Now);
  // Writes every change made so far that is not on disk yet.
  base::Result<void> flush();
  // Named so because `delete` is reserved; the attachment files are the
  // caller's to remove.
  base::Result<void> deleteChat(const std::string& chatId);

 private:
  friend base::Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, Hooks hooks);

  struct EncodedChat {
    uint64_t version = 0;
    std::string text;  // "<id>": {...} as it stands in chats.json
  };

  // The chat for a change, which gets the next version; null when missing.
  Chat* findForChangeLocked(const std::string& chatId);
  // Applies `edit` (Chat& -> Result<void>) to the chat under the lock, then
  // saves as `durability` says; the file I/O happens after the lock is released.
  template <typename Edit>
  base::Result<void> changeChat(const std::string& chatId, Durability durability, Edit edit);
  base::Result<void> persist(uint64_t version, Durability durability);
  // Makes chats.json hold the state of `version` or a newer one.
  base::Result<void> saveThrough(uint64_t version);
  // Brings encoded_ up to the map's state and returns that state's version.
  // Caller holds saveMu_; takes mu_ shared.
  uint64_t encodeChangedChatsLocked();

  mutable std::shared_mutex mu_;
  std::string path_;
  ChatMap chats_;                                  // guarded by mu_
  std::map<std::string, uint64_t> chatVersions_;  // guarded by mu_; chats unchanged since loading have none
  uint64_t version_ = 0;                           // guarded by mu_; the newest change

  std::mutex saveMu_;
  uint64_t savedVersion_ = 0;                      // guarded by saveMu_
  std::map<std::string, EncodedChat> encoded_;     // guarded by saveMu_
  std::atomic<size_t> fileSize_{0};
  std::atomic<std::chrono::steady_clock::time_point> lastSave_{};

  Hooks hooks_;
};

// Opens the store kept in `path`: a missing file is an empty store (nothing
// written); an unreadable file is the system's error; an unparseable one is
// "读取会话失败: <cause>". Answers of older versions with reasoning inline are
// split into their own field and the file is rewritten at once.
base::Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, ChatStore::Hooks hooks = {});
base::Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, ChatStore::Clock clock);

}  // namespace velmo::chats
