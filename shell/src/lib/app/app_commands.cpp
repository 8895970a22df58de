/*
 * Registers the bridge handlers that report the version, open a link in the system and end or
 * restart the app. Each handler settles its reply, and a bad argument is rejected before anything
 * is acted on.
 */
#include "lib/app/app_commands.h"

#include <string>
#include <utility>

#include "lib/identity/app_identity.h"
#include "lib/page/url_policy.h"

namespace velmo::shell {

using base::Json;
using base::OrderedJson;

namespace {

void openUrl(WindowHost* host, const Json& args, const ReplyPtr& reply) {
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) {
    reply->reject(argumentError("url", "文本"));
    return;
  }
  // What goes to the system is the checked result, not the page's own text.
  auto checked = checkOpenableUrl(url->get<std::string>());
  if (!checked) {
    reply->reject(checked.error().message());
    return;
  }
  if (auto opened = host->openWithSystem(*checked); !opened) {
    reply->reject(opened.error().message());
    return;
  }
  reply->resolve(nullptr);
}

}  // namespace

void addAppCommands(CommandBridge& bridge, WindowHost* host, std::function<void(int code, bool restart)> requestExit) {
  bridge.add("app_version",
             [](const Json&, const ReplyPtr& reply) { reply->resolve(OrderedJson(std::string(appVersion()))); });
  bridge.add("open_url", [host](const Json& args, const ReplyPtr& reply) { openUrl(host, args, reply); });
  bridge.add("exit", [requestExit](const Json& args, const ReplyPtr& reply) {
    auto code = args.find("code");
    // A missing code means 0, but one that is present must be an integer; even null is rejected.
    if (code != args.end() && !code->is_number_integer()) {
      reply->reject(argumentError("code", "整数"));
      return;
    }
    // Answer first, since requestExit begins shutting the app down.
    reply->resolve(nullptr);
    requestExit(code == args.end() ? 0 : code->get<int>(), false);
  });
  // Moved only here, as the exit handler above took its own copy.
  bridge.add("restart", [requestExit = std::move(requestExit)](const Json&, const ReplyPtr& reply) {
    reply->resolve(nullptr);
    requestExit(0, true);
  });
}

}  // namespace velmo::shell
