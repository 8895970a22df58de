/*
 * Turns the file llama-server wrote for a chat into a stored state: commit syncs it, renames it
 * and writes its manifest last. The folders on disk are the only index, so lookups, sweeping and
 * eviction read them afresh. commitInBackground hands commits to one thread, which runs them one
 * by one, and find sleeps on changed_ until the asked chat's commit has ended. Methods ending in
 * Locked need mu_ held by their caller.
 */
#include "engine/prompt_states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/private_folder.h"

namespace velmo::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateSuffix = ".state";
constexpr std::string_view kManifestSuffix = ".json";

// Keeping '-' out of every part is what lets identityOfFolder split a folder name back into its
// three parts; '/' is out too, so a part cannot lead into another folder.
bool validPart(const std::string& part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size check comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Lists the folder completely before returning, so callers can delete entries while looping over
// the result. A missing folder gives an empty list, and a read error ends the list early.
std::vector<fs::directory_entry> entries(const std::string& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

void removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// -1 stands for missing or not a regular file. decodeManifest refuses negative sizes, so -1 never
// matches a decoded manifest.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

base::Result<void> syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::fileError("打开", path, errno);
  int synced = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (synced != 0) return base::fileError("写入", path, err);
  return {};
}

// The manifest found beside a state, when it belongs to `identity` and
// matches the state file's size.
std::optional<StateManifest> matchingManifest(const std::string& folder, const std::string& chatId,
                                              const PromptIdentity& identity) {
  base::Result<std::string> text = base::readFile(base::joinPath(folder, chatId + std::string(kManifestSuffix)));
  if (!text) return std::nullopt;
  std::optional<StateManifest> manifest = decodeManifest(*text);
  // A readable manifest is not enough: one copied in from another identity's folder names a
  // different folder and is refused.
  if (!manifest || manifest->identity.folderName() != identity.folderName()) return std::nullopt;
  if (sizeOf(base::joinPath(folder, PromptStates::stateName(chatId))) != manifest->bytes) return std::nullopt;
  return manifest;
}

std::optional<PromptIdentity> identityOfFolder(const std::string& name) {
  size_t first = name.find('-');
  size_t second = first == std::string::npos ? std::string::npos : name.find('-', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // The third part takes all that follows the second '-'. "ab12-b7-q8_0" gives "ab12", "b7" and
  // "q8_0", while "a-b-c-d" gives "c-d" as its last part, which valid() refuses.
  PromptIdentity identity{name.substr(0, first), name.substr(first + 1, second - first - 1), name.substr(second + 1)};
  if (!identity.valid()) return std::nullopt;
  return identity;
}

}  // namespace

bool PromptIdentity::valid() const { return validPart(model) && validPart(engineBuild) && validPart(kvType); }

std::string PromptIdentity::folderName() const { return model + "-" + engineBuild + "-" + kvType; }

// The keys must stay the same as those decodeManifest reads: a manifest it cannot decode costs the
// chat its state at the next find or sweep.
std::string encodeManifest(const StateManifest& manifest) {
  base::OrderedJson out;
  out["model_sha256"] = manifest.identity.model;
  out["engine_build"] = manifest.identity.engineBuild;
  out["kv_type"] = manifest.identity.kvType;
  out["tokens"] = manifest.tokens;
  out["bytes"] = manifest.bytes;
  out["message_ids"] = manifest.messageIds;
  return out.dump();
}

std::optional<StateManifest> decodeManifest(std::string_view text) {
  // With exceptions off, broken JSON yields a discarded value, which is no object and so ends as
  // nullopt on the next line.
  base::Json in = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!in.is_object()) return std::nullopt;
  StateManifest manifest;
  auto readText = [&](const char* key, std::string& out) {
    auto it = in.find(key);
    if (it == in.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = in.find(key);
    // Fractional numbers are refused as well as negative ones: 4096 passes, 4096.5 does not.
    if (it == in.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!readText("model_sha256", manifest.identity.model) || !readText("engine_build", manifest.identity.engineBuild) ||
      !readText("kv_type", manifest.identity.kvType) || !number("tokens", manifest.tokens) ||
      !number("bytes", manifest.bytes)) {
    return std::nullopt;
  }
  auto ids = in.find("message_ids");
  if (ids == in.end() || !ids->is_array()) return std::nullopt;
  for (const base::Json& id : *ids) {
    if (!id.is_string()) return std::nullopt;
    manifest.messageIds.push_back(id.get<std::string>());
  }
  return manifest;
}

PromptStates::PromptStates(std::string root, StateBudget budget) : root_(std::move(root)), budget_(budget) {}

// Commits already queued are still carried out before the join returns, so destruction can take as
// long as their syncs. closing_ is set under mu_ so that the thread cannot miss it between testing
// its condition and going to sleep.
PromptStates::~PromptStates() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (committer_.joinable()) committer_.join();
}

void PromptStates::commitInBackground(const std::string& chatId, const StateManifest& manifest) {
  {
    std::lock_guard lock(mu_);
    // Entered under the same lock as the queue entry, so a find that follows this call already
    // sees the chat as being committed and waits.
    committing_.insert(base::joinPath(folderPath(manifest.identity), chatId));
    commits_.push_back({chatId, manifest});
    if (!committer_.joinable()) committer_ = std::thread([this] { runCommits(); });
  }
  // Wakes all, because the committing thread and the callers of awaitCommit share this condition
  // variable and a single wake-up could reach the wrong one.
  changed_.notify_all();
}

void PromptStates::runCommits() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !commits_.empty(); });
    if (commits_.empty()) return;  // closing, with nothing left to do
    Commit next = std::move(commits_.front());
    commits_.pop_front();
    // commit locks mu_ itself, and std::mutex is not recursive, so calling it with the lock held
    // would deadlock.
    lock.unlock();
    auto started = std::chrono::steady_clock::now();
    base::Result<void> committed = commit(next.chatId, next.manifest);
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (committed) {
      base::logf("[runtime] prompt_state saved chat=%s tokens=%lld bytes=%lld commit_ms=%lld", next.chatId.c_str(),
                 static_cast<long long>(next.manifest.tokens), static_cast<long long>(next.manifest.bytes), ms);
    } else {
      base::logf("[runtime] prompt_state not_saved chat=%s reason=%s", next.chatId.c_str(),
                 committed.error().message().c_str());
    }
    lock.lock();
    // Done after a failure too; otherwise find and awaitCommit would wait for this chat forever.
    committing_.erase(base::joinPath(folderPath(next.manifest.identity), next.chatId));
    changed_.notify_all();
  }
}

std::string PromptStates::folderPath(const PromptIdentity& identity) const {
  return base::joinPath(root_, identity.folderName());
}

base::Result<std::string> PromptStates::folder(const PromptIdentity& identity) {
  std::lock_guard lock(mu_);
  if (auto made = makePrivateFolder(root_); !made) return made.error();
  std::string path = folderPath(identity);
  if (auto made = makePrivateFolder(path); !made) return made.error();
  return path;
}

void PromptStates::sweep(const std::string& engineBuild) {
  std::lock_guard lock(mu_);
  for (const fs::directory_entry& entry : entries(root_)) {
    std::string name = entry.path().filename().string();
    std::optional<PromptIdentity> identity = identityOfFolder(name);
    // Stray files directly under the root go as well, as do folders whose names do not split into
    // a valid identity.
    if (!identity || identity->engineBuild != engineBuild || !entry.is_directory()) {
      removeAll(entry.path());
      continue;
    }
    std::string folder = entry.path().string();
    for (const fs::directory_entry& file : entries(folder)) {
      std::string fileName = file.path().filename().string();
      std::string chatId;
      if (endsWith(fileName, kStateSuffix)) chatId = fileName.substr(0, fileName.size() - kStateSuffix.size());
      if (endsWith(fileName, kManifestSuffix)) chatId = fileName.substr(0, fileName.size() - kManifestSuffix.size());
      // A ".saving" file leaves chatId empty and is removed here. "x.state" and "x.json" both lead
      // to chat "x" and the same manifest check, so a matching pair stays together.
      if (chatId.empty() || !matchingManifest(folder, chatId, *identity)) removeAll(file.path());
    }
  }
}

void PromptStates::awaitCommitLocked(std::unique_lock<std::mutex>& lock, const std::string& folder,
                                     const std::string& chatId) {
  // The wait releases mu_ while it sleeps, so anything the caller read from guarded members or
  // from the files before this call may be out of date after it.
  changed_.wait(lock, [&] { return !committing_.contains(base::joinPath(folder, chatId)); });
}

void PromptStates::awaitCommit(const PromptIdentity& identity, const std::string& chatId) {
  std::unique_lock lock(mu_);
  awaitCommitLocked(lock, folderPath(identity), chatId);
}

std::optional<StateManifest> PromptStates::find(const PromptIdentity& identity, const std::string& chatId) {
  std::unique_lock lock(mu_);
  std::string folder = folderPath(identity);
  awaitCommitLocked(lock, folder, chatId);
  std::optional<StateManifest> manifest = matchingManifest(folder, chatId, identity);
  // This deletes the chat's ".saving" file too. Waiting first keeps it from taking a queued one,
  // but a save not yet handed to commitInBackground would be lost, so call find before a save
  // starts or after it is queued.
  if (!manifest) removeChatLocked(folder, chatId);
  return manifest;
}

base::Result<void> PromptStates::commit(const std::string& chatId, const StateManifest& manifest) {
  std::string folder = folderPath(manifest.identity);
  std::string saving = base::joinPath(folder, savingName(chatId));
  {
    std::lock_guard lock(mu_);
    // Checked before the sync to spare a forgotten chat its cost, and again after it because
    // forgetChat can run while the lock is free. Both cases count as success.
    if (forgottenChats_.contains(chatId)) {
      ::unlink(saving.c_str());
      return {};
    }
  }
  // The long part, without the lock: other chats' states stay usable.
  int64_t size = sizeOf(saving);
  // If forgetModel has removed the folder, size is -1 and the commit ends in an error instead of a
  // rename.
  base::Result<void> synced = size == manifest.bytes ? syncPath(saving, O_RDONLY)
                                                     : base::Error("提示状态文件大小不符: " + saving);
  std::lock_guard lock(mu_);
  if (forgottenChats_.contains(chatId)) {
    ::unlink(saving.c_str());
    return {};
  }
  // Nothing of the earlier state has been touched yet, so it stays usable when the new file is
  // bad.
  if (!synced) {
    ::unlink(saving.c_str());
    return synced;
  }
  std::string state = base::joinPath(folder, stateName(chatId));
  std::string manifestPath = base::joinPath(folder, chatId + std::string(kManifestSuffix));
  // Used once the old manifest is gone: the earlier state can no longer be matched, so all of the
  // chat's files are removed.
  auto fail = [&](base::Error error) {
    removeChatLocked(folder, chatId);
    return error;
  };
  // Without its manifest the old state no longer counts, so a crash between
  // these steps leaves nothing that could be restored as the wrong state.
  ::unlink(manifestPath.c_str());
  // errno is read into the error before fail runs, whose unlink calls could change it.
  if (::rename(saving.c_str(), state.c_str()) != 0) return fail(base::fileError("重命名", saving, errno));
  // Syncing the folder puts the rename on disk before the new manifest is written, so after a
  // crash that manifest cannot stand beside the old state.
  if (auto dir = syncPath(folder, O_RDONLY | O_DIRECTORY); !dir) return fail(dir.error());
  if (auto written = base::writeFileAtomic(manifestPath, encodeManifest(manifest)); !written) {
    return fail(written.error());
  }
  enforceBudgetLocked();
  return {};
}

// Does not wait for a queued commit. With its ".saving" file gone, that commit fails at the size
// check, the sync or the rename.
void PromptStates::remove(const PromptIdentity& identity, const std::string& chatId) {
  std::lock_guard lock(mu_);
  removeChatLocked(folderPath(identity), chatId);
}

void PromptStates::dropSaving(const PromptIdentity& identity, const std::string& chatId) {
  std::lock_guard lock(mu_);
  ::unlink(base::joinPath(folderPath(identity), savingName(chatId)).c_str());
}

// A null time sets the manifest's modification time to now, the value eviction sorts by. It
// creates no file when the manifest is missing, and the failure is ignored.
void PromptStates::touch(const PromptIdentity& identity, const std::string& chatId) {
  std::lock_guard lock(mu_);
  std::string manifest = base::joinPath(folderPath(identity), chatId + std::string(kManifestSuffix));
  ::utimensat(AT_FDCWD, manifest.c_str(), nullptr, 0);
}

void PromptStates::forgetChat(const std::string& chatId) {
  std::lock_guard lock(mu_);
  // Nothing takes an ID out of this set again, so chat IDs must not be reused while this object
  // lives.
  forgottenChats_.insert(chatId);
  for (const fs::directory_entry& entry : entries(root_)) removeChatLocked(entry.path().string(), chatId);
}

// Unlike a chat, the model is not remembered as gone, so states can be stored for it again later.
void PromptStates::forgetModel(const std::string& modelSha256) {
  std::lock_guard lock(mu_);
  for (const fs::directory_entry& entry : entries(root_)) {
    std::optional<PromptIdentity> identity = identityOfFolder(entry.path().filename().string());
    if (identity && identity->model == modelSha256) removeAll(entry.path());
  }
}

// Counts every file, manifests and unfinished saves included, so it can exceed the total that
// enforceBudgetLocked compares with its limit.
int64_t PromptStates::totalBytes() {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const fs::directory_entry& folder : entries(root_)) {
    for (const fs::directory_entry& file : entries(folder.path().string())) {
      total += std::max<int64_t>(0, sizeOf(file.path().string()));
    }
  }
  return total;
}

void PromptStates::removeChatLocked(const std::string& folder, const std::string& chatId) {
  // The manifest goes last; if the process stops midway, a manifest without its state matches
  // nothing and is cleared later.
  for (const std::string& name : {stateName(chatId), savingName(chatId), chatId + std::string(kManifestSuffix)}) {
    ::unlink(base::joinPath(folder, name).c_str());
  }
}

void PromptStates::enforceBudgetLocked() {
  struct Kept {
    struct timespec used;
    int64_t bytes;
    std::string folder;
    std::string chatId;
  };
  std::vector<Kept> kept;
  int64_t total = 0;
  for (const fs::directory_entry& folder : entries(root_)) {
    for (const fs::directory_entry& file : entries(folder.path().string())) {
      std::string name = file.path().filename().string();
      if (!endsWith(name, kManifestSuffix)) continue;
      struct stat st {};
      if (::stat(file.path().c_str(), &st) != 0) continue;
      std::string chatId = name.substr(0, name.size() - kManifestSuffix.size());
      // A manifest whose state is missing counts as 0 bytes rather than -1, which would lower the
      // total.
      int64_t bytes = std::max<int64_t>(0, sizeOf(base::joinPath(folder.path().string(), stateName(chatId))));
      kept.push_back({st.st_mtim, bytes, folder.path().string(), chatId});
      total += bytes;
    }
  }
  struct statvfs disk {};
  // If the disk cannot be queried, free space counts as 0 and the limit becomes a share of the
  // states alone.
  int64_t freeBytes = ::statvfs(root_.c_str(), &disk) == 0 ? static_cast<int64_t>(disk.f_bavail) * disk.f_frsize : 0;
  // Adding the states' own size keeps the limit steady as they grow: with 10 percent, 90 GB free
  // and 10 GB of states give 10 GB, and so do 80 GB free and 20 GB of states. Dividing first keeps
  // the product small.
  int64_t limit = std::min(budget_.maxBytes, (freeBytes + total) / 100 * budget_.freePercent);
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  // No state is exempt: one that alone exceeds the limit is evicted at the end of its own commit.
  for (const Kept& state : kept) {
    if (total <= limit) break;
    base::logf("[runtime] prompt_state evicted chat=%s bytes=%lld", state.chatId.c_str(),
               static_cast<long long>(state.bytes));
    removeChatLocked(state.folder, state.chatId);
    total -= state.bytes;
  }
}

}  // namespace velmo::engine
