#include "engine/prompt_slot.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "engine/manager.h"

namespace velmo::engine {

namespace {

constexpr size_t kMaxActionAnswer = 64 * 1024;
constexpr int64_t kUnknownTokens = -1;

int64_t numberField(const base::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// What an answer's prompt covers once answered: the messages sent and the answer.
std::vector<std::string> coveredMessages(const ChatRequest& request) {
  std::vector<std::string> ids = request.messageIds;
  if (!request.answerId.empty()) ids.push_back(request.answerId);
  return ids;
}

}  // namespace

PromptSlot::PromptSlot(PromptStates& states, base::HttpClient& client, PromptStatePolicy policy)
    : states_(states), client_(client), policy_(policy) {}

PromptSlot::Content PromptSlot::current(const EngineEndpoint& engine) const {
  std::lock_guard lock(mu_);
  if (content_.child != engine.child) return emptySlot(engine.child);
  return content_;
}

PromptSlot::Content PromptSlot::emptySlot(std::shared_ptr<EngineChild> child) {
  Content content;
  content.child = std::move(child);
  return content;
}

void PromptSlot::set(Content content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}

bool PromptSlot::worthSaving(const Content& content) const {
  // Unknown sizes are saved, and what the save finds too small is dropped.
  bool longEnough = content.tokens < 0 || content.tokens >= policy_.minTokens;
  return content.changed && !content.chatId.empty() && content.identity.valid() && longEnough;
}

bool PromptSlot::nearlySaved(const Content& content) {
  if (content.tokens < 0) return false;
  std::optional<StateManifest> saved = states_.find(content.identity, content.chatId);
  if (!saved || saved->tokens > content.tokens || content.tokens - saved->tokens > policy_.switchSlack) return false;
  // A regeneration or trimming since the save makes the state another prompt.
  const std::vector<std::string>& held = content.messageIds;
  return saved->messageIds.size() <= held.size() &&
         std::equal(saved->messageIds.begin(), saved->messageIds.end(), held.begin());
}

bool PromptSlot::wantsSave() const {
  std::lock_guard lock(mu_);
  return worthSaving(content_);
}

PromptSlot::Prepared PromptSlot::prepare(const base::Context& ctx, const EngineEndpoint& engine,
                                         const PromptIdentity& identity, const ChatRequest& request) {
  Content held = current(engine);
  if (!request.chatId.empty() && held.chatId == request.chatId && held.identity.folderName() == identity.folderName()) {
    return Prepared::Ready;
  }
  if (worthSaving(held) && !nearlySaved(held)) save(engine, policy_.saveLimit);
  // From here on the slot is the asked chat's, whatever it held before.
  Content asked = emptySlot(engine.child);
  asked.chatId = request.chatId;
  asked.identity = identity;
  set(asked);
  if (!identity.valid() || request.chatId.empty()) return Prepared::Ready;
  return restore(ctx, engine, identity, request);
}

PromptSlot::Prepared PromptSlot::restore(const base::Context& ctx, const EngineEndpoint& engine,
                                         const PromptIdentity& identity, const ChatRequest& request) {
  std::optional<StateManifest> manifest = states_.find(identity, request.chatId);
  if (!manifest) return Prepared::Ready;
  // History trimming moved the start of the prompt: nothing of the state
  // matches any more, nor will it again.
  if (manifest->messageIds.empty() || request.messageIds.empty() ||
      manifest->messageIds.front() != request.messageIds.front()) {
    states_.remove(identity, request.chatId);
    return Prepared::Ready;
  }
  // Too large for the context now set; kept for when it is larger again.
  if (manifest->tokens > request.contextLength) return Prepared::Ready;

  auto started = std::chrono::steady_clock::now();
  base::Result<base::Json> restored =
      slotAction(ctx, engine, "restore", PromptStates::stateName(request.chatId));
  if (!restored) {
    if (restored.error().canceled()) return Prepared::Ready;
    // The engine refused the file or died reading it: the file goes, and the
    // history is read instead.
    bool died = engine.child->process->waitFor(std::chrono::milliseconds(500)).has_value();
    base::logf("[runtime] prompt_state dropped chat=%s reason=%s", request.chatId.c_str(),
               died ? "the engine ended while restoring" : restored.error().message().c_str());
    states_.remove(identity, request.chatId);
    return died ? Prepared::EngineDied : Prepared::Ready;
  }
  states_.touch(identity, request.chatId);
  int64_t tokens = numberField(*restored, "n_restored");
  Content restoredChat = emptySlot(engine.child);
  restoredChat.chatId = request.chatId;
  restoredChat.identity = identity;
  restoredChat.messageIds = manifest->messageIds;
  restoredChat.tokens = tokens;
  set(std::move(restoredChat));
  base::logf("[runtime] prompt_state restored chat=%s tokens=%lld ms=%lld", request.chatId.c_str(),
             static_cast<long long>(tokens), elapsedMs(started));
  return Prepared::Ready;
}

void PromptSlot::answered(const EngineEndpoint& engine, const PromptIdentity& identity, const ChatRequest& request,
                          const std::optional<SlotTimings>& timings) {
  Content changed = emptySlot(engine.child);
  changed.chatId = request.chatId;
  changed.identity = identity;
  changed.messageIds = coveredMessages(request);
  // An answer stopped before the engine said anything: how much the slot
  // holds is unknown then.
  changed.tokens = timings ? timings->cached + timings->read + timings->generated : kUnknownTokens;
  changed.changed = true;
  set(std::move(changed));
}

void PromptSlot::save(const EngineEndpoint& engine, std::chrono::milliseconds limit) {
  Content held = current(engine);
  if (!worthSaving(held)) return;
  // The engine must not write over a save of this chat still being made durable.
  states_.awaitCommit(held.identity, held.chatId);
  auto started = std::chrono::steady_clock::now();
  auto ctx = base::Context::withTimeout(base::Context::background(), limit);
  base::Result<base::Json> saved = slotAction(*ctx, engine, "save", PromptStates::savingName(held.chatId));
  if (!saved) {
    // The chat's earlier state, if any, stays. A save cut short may still be
    // written by the engine afterwards; the next sweep removes what it leaves.
    states_.dropSaving(held.identity, held.chatId);
    base::logf("[runtime] prompt_state not_saved chat=%s reason=%s", held.chatId.c_str(),
               saved.error().message().c_str());
    return;
  }
  int64_t tokens = numberField(*saved, "n_saved");
  markSaved(held);
  if (tokens < policy_.minTokens) {
    // Saved before its size was known, and too short to be worth keeping.
    states_.dropSaving(held.identity, held.chatId);
    return;
  }
  // The engine has written the file; making it durable is not the next
  // question's business.
  states_.commitInBackground(held.chatId,
                             StateManifest{held.identity, tokens, numberField(*saved, "n_written"), held.messageIds});
  base::logf("[runtime] prompt_state written chat=%s tokens=%lld ms=%lld", held.chatId.c_str(),
             static_cast<long long>(tokens), elapsedMs(started));
}

void PromptSlot::markSaved(const Content& saved) {
  std::lock_guard lock(mu_);
  // Unless something else happened to the slot meanwhile, it is saved now.
  if (content_.child == saved.child && content_.chatId == saved.chatId) content_.changed = false;
}

base::Result<base::Json> PromptSlot::slotAction(const base::Context& ctx, const EngineEndpoint& engine,
                                                const std::string& action, const std::string& name) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://localhost/slots/0?action=" + action;
  request.unixSocketPath = engine.socketPath;
  request.headers = {{"Content-Type", "application/json"}};
  base::Json body;
  body["filename"] = name;
  request.body = body.dump();
  auto answer = client_.fetch(ctx, request, kMaxActionAnswer);
  if (!answer) return answer.error();
  base::Json record = base::Json::parse(answer->second, nullptr, /*allow_exceptions=*/false);
  if (answer->first.status != 200 || !record.is_object()) {
    return base::Error("推理引擎拒绝了提示状态操作: " + answer->second, base::ErrorKind::Http,
                       static_cast<int>(answer->first.status));
  }
  return record;
}

void PromptSlot::forgetChat(const std::string& chatId) {
  {
    std::lock_guard lock(mu_);
    if (content_.chatId == chatId) content_.changed = false;
  }
  states_.forgetChat(chatId);
}

void PromptSlot::forgetModel(const std::string& modelSha256) {
  {
    std::lock_guard lock(mu_);
    if (content_.identity.model == modelSha256) content_.changed = false;
  }
  states_.forgetModel(modelSha256);
}

}  // namespace velmo::engine
