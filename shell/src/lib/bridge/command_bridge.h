// The interface's command bridge: window.__VELMO_BRIDGE__.invoke(command,
// args) in the page posts {"command", "args"} as JSON text; the bridge checks
// the sender's page, finds the command and hands it the arguments and a reply.
// Replies are JSON values or an error text; nothing the page sends is ever
// evaluated.
//
// Handlers run on the main thread and must not block: slow work moves to a
// worker and answers through the reply, which may be used from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmo::shell {

// One call's answer. Exactly one of resolve or reject takes effect; later
// calls are ignored.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolve(const base::OrderedJson& value) = 0;
  virtual void reject(const std::string& message) = 0;
};
using ReplyPtr = std::shared_ptr<CommandReply>;

using CommandHandler = std::function<void(const base::Json& args, const ReplyPtr& reply)>;

class CommandBridge {
 public:
  // `trustedOrigins`: the only pages that may call commands ("velmo://localhost").
  explicit CommandBridge(std::vector<std::string> trustedOrigins);

  void add(const std::string& command, CommandHandler handler);

  // `pageUri` is the address of the page that posted `message`.
  void dispatch(std::string_view pageUri, std::string_view message, const ReplyPtr& reply) const;

  bool trusts(std::string_view pageUri) const;

 private:
  std::vector<std::string> trustedOrigins_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// Argument helpers for handlers: a missing or wrong-typed argument is an
// error text for the reply, never an exception.
std::string argumentError(std::string_view name, std::string_view expected);

// Runs `work` on a detached thread of its own, for a command that blocks (a
// dialog awaited, a file read, a download). Nothing waits for that thread or
// can stop it: it ends when `work` returns, or with the process. When no
// thread can be started, `reply` is rejected with `failedText` and the reason,
// and the answer is false.
bool runOnWorker(const ReplyPtr& reply, std::string_view failedText, std::function<void()> work);

}  // namespace velmo::shell
