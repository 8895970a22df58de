/*
 * Keeps all chats in memory and mirrors them to one JSON file. A change is made under mu_ and
 * raises a version counter; after the lock is released, the requested durability decides whether a
 * save follows now or later. A save encodes only the chats whose version differs from their cached
 * encoding, but writes the whole file. Where both locks are needed, saveMu_ is taken before mu_,
 * and mu_ is not held during the write, so readers need not wait for the disk. A change whose save
 * failed stays in memory and goes out with the next save.
 */
#include "chats/chat_store.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "chats/chat_text.h"

namespace velmo::chats {

using base::Error;
using base::Result;

namespace {

Error chatNotFound() { return Error(std::string(kChatNotFound), base::ErrorKind::NotFound); }
Error messageNotFound() { return Error(std::string(kMessageNotFound), base::ErrorKind::NotFound); }

// The pointer goes into the chat's vector: use it only under the lock and before messages are
// added or removed.
Message* findMessage(Chat& chat, const std::string& messageId) {
  auto it = std::find_if(chat.messages.begin(), chat.messages.end(),
                         [&](const Message& m) { return m.id == messageId; });
  return it == chat.messages.end() ? nullptr : &*it;
}

// The title a chat still called "新会话" takes from a user message.
std::string titleForFirstQuestion(const Message& message) {
  // Text wins over attachments. Without text, a document lends its file name, and any other
  // attachment gives the fixed image title.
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
      // A message that already has separate reasoning is skipped, so a second load does not split
      // it again.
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

// The encoding of one chat as it stands in chats.json, key included.
std::string encodeFileEntry(const std::string& id, const Chat& chat) {
  std::string out;
  // Together with the separators saveThrough adds, this must give the same bytes as
  // encodeChatsFile, hence indent 2 and depth 1.
  base::appendJsonString(out, id);
  out += ": ";
  appendChatJson(out, chat, 2, 1, RecordForm::File);
  return out;
}

}  // namespace

// Each save writes the whole file, so the pause between partial saves grows with its size.
// Multiplying before the shift by 20 keeps fractions of a MiB: half a MiB gives 350 ms and 10 MiB
// give 7000 ms, while a small file gets the 300 ms minimum.
std::chrono::milliseconds partialSaveInterval(size_t fileBytes) {
  constexpr auto kShortest = std::chrono::milliseconds(300);
  constexpr int64_t kMillisecondsPerMiB = 700;
  auto proportional = std::chrono::milliseconds(static_cast<int64_t>(fileBytes) * kMillisecondsPerMiB >> 20);
  return std::max(kShortest, proportional);
}

ChatStore::ChatStore(std::string path, Hooks hooks) : path_(std::move(path)), hooks_(std::move(hooks)) {
  // Empty hooks are filled in here because later code calls them without a check.
  if (!hooks_.clock) hooks_.clock = base::timestampNow;
  if (!hooks_.steadyClock) hooks_.steadyClock = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.writeFile) {
    hooks_.writeFile = [](const std::string& file, std::span<const std::string_view> pieces) {
      return base::writeFileAtomic(file, pieces);
    };
  }
}

Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, ChatStore::Clock clock) {
  return newChatStore(std::move(path), ChatStore::Hooks{std::move(clock), nullptr, nullptr});
}

Result<std::unique_ptr<ChatStore>> newChatStore(std::string path, ChatStore::Hooks hooks) {
  auto store = std::make_unique<ChatStore>(std::move(path), std::move(hooks));
  Result<std::string> content = base::readFile(store->path_);
  if (!content) {
    // No file yet means an empty store. Any other read error is returned, since starting empty
    // would let the next save replace the chats on disk.
    if (content.error().is(base::ErrorKind::NotFound)) return store;
    return content.error();
  }
  Result<ChatMap> chats = decodeChatsFile(*content);
  if (!chats) return Error::wrap("读取会话失败", chats.error());
  store->chats_ = std::move(*chats);
  store->fileSize_ = content->size();
  // Frees the text before the chats are encoded; clear() may keep the memory.
  std::string().swap(*content);
  if (splitLegacyAnswers(store->chats_)) {
    // The raised version makes saveThrough see an unsaved change. mu_ is not needed for it, as
    // nobody else has the store yet.
    store->version_ = 1;
    if (Result<void> saved = store->saveThrough(1); !saved) return saved.error();
    return store;
  }
  // Encoding every chat now spares the first answer of a session from it.
  std::lock_guard saving(store->saveMu_);
  store->encodeChangedChatsLocked();
  return store;
}

std::vector<Chat> ChatStore::list() const {
  std::vector<Chat> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(chats_.size());
    for (const auto& [id, chat] : chats_) out.push_back(chat);
  }
  // Newest first, sorted on the copies after the lock is released. It relies on timestamps whose
  // text order is their time order.
  std::sort(out.begin(), out.end(),
            [](const Chat& a, const Chat& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

std::optional<Chat> ChatStore::get(const std::string& chatId) const {
  std::shared_lock lock(mu_);
  auto it = chats_.find(chatId);
  if (it == chats_.end()) return std::nullopt;
  return it->second;
}

// The caller holds mu_ exclusively and uses the pointer only while it does. The version rises
// before the edit; if the edit then fails, the cost is one needless encoding of the chat.
Chat* ChatStore::findForChangeLocked(const std::string& chatId) {
  auto it = chats_.find(chatId);
  if (it == chats_.end()) return nullptr;
  chatVersions_[chatId] = ++version_;
  return &it->second;
}

Result<Chat> ChatStore::create(const std::string& model) {
  Chat chat;
  chat.id = base::randomId();
  chat.title = std::string(kNewChatTitle);
  chat.model = model;
  chat.createdAt = hooks_.clock();
  chat.updatedAt = chat.createdAt;
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    chats_[chat.id] = chat;
    version = chatVersions_[chat.id] = ++version_;
  }
  if (Result<void> saved = persist(version, Durability::Now); !saved) return saved.error();
  return chat;
}

// The edit runs with mu_ held exclusively, so it must not call back into the store, and it must
// check before it changes anything, as nothing is rolled back. Saving waits until the lock is
// released, because saveThrough takes mu_ itself.
template <typename Edit>
Result<void> ChatStore::changeChat(const std::string& chatId, Durability durability, Edit edit) {
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    Chat* chat = findForChangeLocked(chatId);
    if (!chat) return chatNotFound();
    if (Result<void> edited = edit(*chat); !edited) return edited;
    version = version_;
  }
  return persist(version, durability);
}

Result<void> ChatStore::append(const std::string& chatId, Message message, Durability durability) {
  return changeChat(chatId, durability, [&](Chat& chat) -> Result<void> {
    // This must come before the message is moved from. A chat that has been given another title
    // keeps it.
    if (chat.title == kNewChatTitle && message.role == "user") chat.title = titleForFirstQuestion(message);
    chat.messages.push_back(std::move(message));
    chat.updatedAt = hooks_.clock();
    return {};
  });
}

// Replaces the whole message but leaves updatedAt alone, so saving parts of an answer does not
// move the chat in the list.
Result<void> ChatStore::updateMessage(const std::string& chatId, const Message& message, Durability durability) {
  return changeChat(chatId, durability, [&](Chat& chat) -> Result<void> {
    Message* stored = findMessage(chat, message.id);
    if (!stored) return messageNotFound();
    *stored = message;
    return {};
  });
}

Result<void> ChatStore::removeMessage(const std::string& chatId, const std::string& messageId,
                                     Durability durability) {
  return changeChat(chatId, durability, [&](Chat& chat) -> Result<void> {
    if (std::erase_if(chat.messages, [&](const Message& m) { return m.id == messageId; }) == 0) {
      return messageNotFound();
    }
    return {};
  });
}

Result<void> ChatStore::completeAnswer(const std::string& chatId, const Message& answer) {
  return changeChat(chatId, Durability::Now, [&](Chat& chat) -> Result<void> {
    Message* stored = findMessage(chat, answer.id);
    if (!stored) return messageNotFound();
    *stored = answer;
    // The chat takes over the model that wrote the answer, and the new time moves it up the list.
    chat.model = answer.model;
    chat.updatedAt = hooks_.clock();
    return {};
  });
}

Result<void> ChatStore::rename(const std::string& chatId, std::string_view title) {
  return changeChat(chatId, Durability::Now, [&](Chat& chat) -> Result<void> {
    chat.title = std::string(base::trimSpace(title));
    return {};
  });
}

Result<void> ChatStore::setModel(const std::string& chatId, const std::string& model) {
  return changeChat(chatId, Durability::Now, [&](Chat& chat) -> Result<void> {
    chat.model = model;
    chat.updatedAt = hooks_.clock();
    return {};
  });
}

Result<Chat> ChatStore::prepareRegenerate(const std::string& chatId, Durability durability) {
  Chat result;
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    auto it = chats_.find(chatId);
    if (it == chats_.end()) return chatNotFound();
    const std::vector<Message>& messages = it->second.messages;
    size_t n = messages.size();
    // The length test comes first because it guards the n - 2 index. All checks precede
    // findForChangeLocked, so a refused request raises no version.
    if (n < 2 || messages[n - 1].role != "assistant" || messages[n - 2].role != "user") {
      return Error(std::string(kNothingToRegenerate), base::ErrorKind::InvalidArgument);
    }
    Chat* chat = findForChangeLocked(chatId);
    chat->messages.pop_back();
    chat->updatedAt = hooks_.clock();
    // Copied under the same lock as the change. Of user, assistant, user, assistant, the first
    // three remain, with the question to answer last.
    result = *chat;
    version = version_;
  }
  if (Result<void> saved = persist(version, durability); !saved) return saved.error();
  return result;
}

// Writes what WithNextSave and WhenDue left in memory; when everything is already saved, it writes
// nothing.
Result<void> ChatStore::flush() {
  uint64_t version;
  {
    std::shared_lock lock(mu_);
    version = version_;
  }
  return saveThrough(version);
}

Result<void> ChatStore::deleteChat(const std::string& chatId) {
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    if (chats_.erase(chatId) == 0) return chatNotFound();
    chatVersions_.erase(chatId);
    // The version rises although the chat is gone, or saveThrough could take the file for up to
    // date and leave the chat in it.
    version = ++version_;
  }
  return persist(version, Durability::Now);
}

Result<void> ChatStore::persist(uint64_t version, Durability durability) {
  switch (durability) {
    case Durability::Now:
      return saveThrough(version);
    case Durability::WithNextSave:
      return {};
    case Durability::WhenDue:
      // With a file of 2 MiB, a change less than 1400 ms after the last save stays in memory until
      // a later save picks it up.
      if (hooks_.steadyClock() - lastSave_.load() < partialSaveInterval(fileSize_.load())) return {};
      return saveThrough(version);
  }
  return {};
}

Result<void> ChatStore::saveThrough(uint64_t version) {
  std::lock_guard saving(saveMu_);
  // A save that ran while this one waited may have written this change.
  if (savedVersion_ >= version) return {};
  // The snapshot can be newer than the version asked for. If changes 5 and 6 both wait, the save
  // for 5 may write 6 as well, and the second caller then returns above.
  uint64_t snapshot = encodeChangedChatsLocked();

  // The pieces are views into encoded_, which stays unchanged while saveMu_ is held, so the file
  // is written without joining a second copy.
  std::vector<std::string_view> pieces;
  pieces.reserve(encoded_.size() * 2 + 1);
  size_t size = 0;
  for (const auto& [id, entry] : encoded_) {
    pieces.push_back(pieces.empty() ? "{\n  " : ",\n  ");
    pieces.push_back(entry.text);
    // Both separators are 4 bytes long, and either ending is 2, so the sum is the exact file size.
    size += entry.text.size() + 4;
  }
  pieces.push_back(pieces.empty() ? "{}" : "\n}");
  size += 2;
  Result<void> written = hooks_.writeFile(path_, pieces);
  // Set after a failed write too, so WhenDue changes wait out the interval before trying again.
  // savedVersion_ stays behind in that case, and the next save writes everything.
  lastSave_ = hooks_.steadyClock();
  if (!written) return written;
  savedVersion_ = snapshot;
  fileSize_ = size;
  return {};
}

// The caller holds saveMu_, which guards the cached encodings; mu_ is taken here, shared, and
// covers the returned version as well.
uint64_t ChatStore::encodeChangedChatsLocked() {
  std::shared_lock lock(mu_);
  std::erase_if(encoded_, [&](const auto& entry) { return !chats_.contains(entry.first); });
  for (const auto& [id, chat] : chats_) {
    auto changed = chatVersions_.find(id);
    uint64_t version = changed == chatVersions_.end() ? 0 : changed->second;
    auto [entry, added] = encoded_.try_emplace(id);
    // A chat unchanged since loading has version 0, which a fresh entry may show too. Without the
    // test of added, its empty text could pass for a current encoding.
    if (!added && entry->second.version == version) continue;
    entry->second.version = version;
    entry->second.text = encodeFileEntry(id, chat);
  }
  return version_;
}

}  // namespace velmo::chats
