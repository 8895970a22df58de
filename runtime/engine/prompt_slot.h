// The engine's one slot (llama-server runs with --parallel 1): which chat's
// prompt it holds, whether that changed since it was last saved, and moving
// chats in and out of it through saved prompt states (see PromptStates).
//
// A question for another chat first saves the slot when it holds a changed
// chat long enough to be worth keeping, then restores the asked chat's state
// when it has a usable one; reading a history again is always the fallback,
// so nothing here ever fails a question.
//
// Only the holder of the engine queue's turn calls prepare, answered and
// save, so they never overlap and the engine is never asked two things at
// once. The chat and model routes call forgetChat and forgetModel at any
// time; mu_ guards the record of what the slot holds, never held across a
// request to the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "engine/chat_request.h"
#include "engine/completion_stream.h"
#include "engine/prompt_states.h"

namespace velmo::engine {

struct EngineChild;
struct EngineEndpoint;

struct PromptStatePolicy {
  // Shorter chats are read again rather than saved: restoring does not pay
  // for itself below about a thousand tokens.
  int64_t minTokens = 1024;
  // A chat left for another is not saved again when its state lags behind
  // by no more than this: reading these few tokens on its return costs less
  // than writing the whole state now, in front of the other chat's question.
  int64_t switchSlack = 64;
  // A changed chat is saved once the engine has been idle this long.
  std::chrono::milliseconds idleSave{3000};
  // Before the engine stops, a save waits at most this long.
  std::chrono::milliseconds saveLimit{8000};
  StateBudget budget;
};

class PromptSlot {
 public:
  PromptSlot(PromptStates& states, base::HttpClient& client, PromptStatePolicy policy);

  enum class Prepared {
    Ready,       // ask now
    EngineDied,  // the engine ended while restoring: start it again and ask
  };
  // Makes the slot hold `request`'s chat, as far as its saved state allows.
  Prepared prepare(const base::Context& ctx, const EngineEndpoint& engine, const PromptIdentity& identity,
                   const ChatRequest& request);
  // After an answer to `request`, whole or not: the slot holds its chat,
  // changed. `timings` when the engine reported them.
  void answered(const EngineEndpoint& engine, const PromptIdentity& identity, const ChatRequest& request,
                const std::optional<SlotTimings>& timings);
  // The slot holds a changed chat worth saving.
  bool wantsSave() const;
  // Saves it, giving up after `limit`.
  void save(const EngineEndpoint& engine, std::chrono::milliseconds limit);

  void forgetChat(const std::string& chatId);
  void forgetModel(const std::string& modelSha256);

 private:
  struct Content {
    std::shared_ptr<EngineChild> child;  // whose slot; another child's starts empty
    std::string chatId;
    PromptIdentity identity;
    std::vector<std::string> messageIds;  // what the prompt covers, oldest first
    int64_t tokens = 0;  // -1: unknown
    bool changed = false;
  };
  static Content emptySlot(std::shared_ptr<EngineChild> child);
  Content current(const EngineEndpoint& engine) const;
  void set(Content content);
  bool worthSaving(const Content& content) const;
  // Its saved state is the start of what the slot holds, short of it by at
  // most the policy's slack.
  bool nearlySaved(const Content& content);
  void markSaved(const Content& saved);
  Prepared restore(const base::Context& ctx, const EngineEndpoint& engine, const PromptIdentity& identity,
                   const ChatRequest& request);
  // One slot action ("save", "restore") on file `name`: the engine's answer
  // as JSON, or the error.
  base::Result<base::Json> slotAction(const base::Context& ctx, const EngineEndpoint& engine,
                                      const std::string& action, const std::string& name);

  PromptStates& states_;
  base::HttpClient& client_;
  const PromptStatePolicy policy_;
  mutable std::mutex mu_;
  Content content_;  // guarded by mu_
};

}  // namespace velmo::engine
