/*
 * Screens each message the page posts and routes it to a registered handler. dispatch() checks the
 * sender's origin before it parses anything, then the message's shape, then looks the command up;
 * a failure at any of these steps is answered through the reply, and no handler runs.
 */
#include "lib/bridge/command_bridge.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/page/url_policy.h"

namespace velmo::shell {

CommandBridge::CommandBridge(std::vector<std::string> trustedOrigins)
    : trustedOrigins_(std::move(trustedOrigins)) {}

// A second handler under the same name replaces the first. The map has no lock, so registration
// must not overlap with dispatch() on another thread.
void CommandBridge::add(const std::string& command, CommandHandler handler) {
  handlers_[command] = std::move(handler);
}

bool CommandBridge::trusts(std::string_view pageUri) const {
  return std::any_of(trustedOrigins_.begin(), trustedOrigins_.end(),
                     [&](const std::string& origin) { return isWithinOrigin(pageUri, origin); });
}

void CommandBridge::dispatch(std::string_view pageUri, std::string_view message, const ReplyPtr& reply) const {
  if (!trusts(pageUri)) {
    reply->reject("此页面不能调用桌面命令");
    return;
  }
  auto parsed = base::parseJson(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_string()) {
    reply->reject("桌面命令格式无效");
    return;
  }
  const std::string command = (*parsed)["command"].get<std::string>();
  base::Json args = parsed->value("args", base::Json::object());
  // An explicit null counts as missing arguments, so a handler is always given an object.
  if (args.is_null()) args = base::Json::object();
  if (!args.is_object()) {
    reply->reject("桌面命令参数必须是对象");
    return;
  }
  auto handler = handlers_.find(command);
  if (handler == handlers_.end()) {
    reply->reject("未知命令：" + command);
    return;
  }
  handler->second(args, reply);
}

std::string argumentError(std::string_view name, std::string_view expected) {
  return "参数 " + std::string(name) + " 缺失或类型不对，应为" + std::string(expected);
}

bool runOnWorker(const ReplyPtr& reply, std::string_view failedText, std::function<void()> work) {
  try {
    // An exception that escapes `work` is thrown on the new thread, out of reach of this catch,
    // and ends the process.
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error& failure) {
    reply->reject(std::string(failedText) + failure.what());
    return false;
  }
}

}  // namespace velmo::shell
