// Saved prompt states: what the engine has read of a chat (its KV cache),
// written to a file by llama-server and read back when the user returns to
// that chat, so that the history is not read again. They are a cache, never
// the user's data: any of them may be removed at any time.
//
// Layout: <home>/prompt-cache/<model SHA-256>-<engine build>-<KV type>/, one
// folder per identity (a state restores silently wrong into another model or
// build, so it is only ever offered to the engine and model that made it);
// in it, per chat, "<chat ID>.state" (llama-server's file), "<chat ID>.json"
// (its manifest) and, while llama-server writes, "<chat ID>.saving". A state
// counts only beside a manifest that matches it (identity, byte size);
// anything else is removed by sweep() and when found.
//
// A state's last use is its manifest's modification time: when the states
// outgrow the disk budget, the least recently used go first.
//
// Making a save durable (fsync of a file of hundreds of megabytes) takes
// seconds; commitInBackground does it on a thread of its own, so that the
// question that caused the save need not wait for it. Until then the state
// does not exist for anyone but find(), which waits for it.
//
// Thread-safe: mu_ is held by every operation on the files, except the fsync
// of a saved state; committing_ (guarded by mu_) names the chats whose state
// is being made durable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velmo::engine {

// Who made a state: the model file (its catalog SHA-256), the engine binary
// (a digest of it) and the KV cache's number type.
struct PromptIdentity {
  std::string model;
  std::string engineBuild;
  std::string kvType;

  // Usable as a folder name: each part non-empty, lower-case letters,
  // digits, '_' and '.' only.
  bool valid() const;
  std::string folderName() const;  // "<model>-<engineBuild>-<kvType>"
};

struct StateManifest {
  PromptIdentity identity;
  int64_t tokens = 0;  // what the slot held: prompt and answer
  int64_t bytes = 0;   // the state file's size
  // The chat messages the state covers, oldest first; the first one is
  // where the prompt began.
  std::vector<std::string> messageIds;
};

// At most min(maxBytes, freeShare of the free space plus the states' own).
struct StateBudget {
  int64_t maxBytes = 20'000'000'000;
  int freePercent = 10;
};

class PromptStates {
 public:
  PromptStates(std::string root, StateBudget budget);
  ~PromptStates();  // waits for the commits in progress
  PromptStates(const PromptStates&) = delete;
  PromptStates& operator=(const PromptStates&) = delete;

  const std::string& root() const { return root_; }
  // The identity's folder, created private when missing; llama-server saves
  // into it and restores from it.
  base::Result<std::string> folder(const PromptIdentity& identity);

  // Removes the folders of other engine builds, and every file that is not a
  // state with its matching manifest (half-written saves included).
  void sweep(const std::string& engineBuild);

  static std::string savingName(const std::string& chatId) { return chatId + ".saving"; }
  static std::string stateName(const std::string& chatId) { return chatId + ".state"; }

  // The manifest of the chat's state when it is there whole; otherwise
  // whatever is left of it is removed and nullopt returned.
  std::optional<StateManifest> find(const PromptIdentity& identity, const std::string& chatId);
  // After llama-server has written savingName(chatId): makes it durable as
  // the chat's state with `manifest`, then keeps all states within the
  // budget. A chat forgotten meanwhile, or a folder removed with its model,
  // gets nothing: the file is dropped.
  base::Result<void> commit(const std::string& chatId, const StateManifest& manifest);
  // commit() on the committing thread; failures are logged.
  void commitInBackground(const std::string& chatId, const StateManifest& manifest);
  // Returns once no commit of the chat's state is queued or in progress.
  void awaitCommit(const PromptIdentity& identity, const std::string& chatId);
  // Removes the chat's files of this identity (a state that failed to
  // restore, a save that failed).
  void remove(const PromptIdentity& identity, const std::string& chatId);
  // Removes a save that did not complete; the chat's earlier state stays.
  void dropSaving(const PromptIdentity& identity, const std::string& chatId);
  // The state was just used: it becomes the most recently used.
  void touch(const PromptIdentity& identity, const std::string& chatId);

  // The chat is gone: its states go, and none is kept for it from now on.
  void forgetChat(const std::string& chatId);
  // The model is gone: every folder of it goes.
  void forgetModel(const std::string& modelSha256);

  // What the states take on disk now, in bytes.
  int64_t totalBytes();

 private:
  std::string folderPath(const PromptIdentity& identity) const;
  void awaitCommitLocked(std::unique_lock<std::mutex>& lock, const std::string& folder, const std::string& chatId);
  void removeChatLocked(const std::string& folder, const std::string& chatId);
  void enforceBudgetLocked();

  struct Commit {
    std::string chatId;
    StateManifest manifest;
  };
  void runCommits();

  std::mutex mu_;
  std::condition_variable changed_;  // a commit was queued or finished
  const std::string root_;
  const StateBudget budget_;
  std::set<std::string> forgottenChats_;  // guarded by mu_
  std::deque<Commit> commits_;            // guarded by mu_; waiting for the committing thread
  std::set<std::string> committing_;      // guarded by mu_; "<folder>/<chat ID>" queued or in progress
  bool closing_ = false;                  // guarded by mu_
  std::thread committer_;                 // started by the first commitInBackground
};

std::string encodeManifest(const StateManifest& manifest);
std::optional<StateManifest> decodeManifest(std::string_view text);

}  // namespace velmo::engine
