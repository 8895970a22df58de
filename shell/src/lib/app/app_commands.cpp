#include "lib/app/app_commands.h"

#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/identity/app_identity.h"
#include "lib/page/url_policy.h"
#include "lib/picker/attachment_picker.h"

namespace velmo::shell {

using base::Json;
using base::OrderedJson;
using base::Result;

namespace {

// "*.[tT][xX][tT]": GTK's patterns are case-sensitive.
std::string anyCase(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += c;
      out += static_cast<char>(c - 'a' + 'A');
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Waits on the worker for the dialog, which lives on the main thread.
Result<std::optional<std::string>> askDialog(WindowHost* host) {
  std::promise<Result<std::optional<std::string>>> chosen;
  auto answer = chosen.get_future();
  host->post([host, &chosen] {
    host->pickFile(attachmentFileFilter(),
                   [&chosen](Result<std::optional<std::string>> choice) { chosen.set_value(std::move(choice)); });
  });
  return answer.get();
}

void pickLocalAttachment(WindowHost* host, const ReplyPtr& reply) {
  try {
    std::thread([host, reply] {
      auto picked = pickLocalAttachmentBlocking([host] { return askDialog(host); });
      if (!picked) {
        reply->reject(picked.error().message());
      } else if (!picked->has_value()) {
        reply->resolve(nullptr);
      } else {
        reply->resolve((*picked)->toJson());
      }
    }).detach();
  } catch (const std::system_error& failure) {
    reply->reject(std::string("打开文件选择器失败：") + failure.what());
  }
}

void openUrl(WindowHost* host, const Json& args, const ReplyPtr& reply) {
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) {
    reply->reject(argumentError("url", "文本"));
    return;
  }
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

FileFilter attachmentFileFilter() {
  FileFilter filter{std::string(kAttachmentFilterName), {}};
  for (std::string_view key : acceptedTypeKeys()) filter.patterns.push_back("*." + anyCase(key));
  for (std::string_view name : {"makefile", "dockerfile"}) filter.patterns.push_back(anyCase(name));
  return filter;
}

void addAppCommands(CommandBridge& bridge, const AppCommandContext& context) {
  auto runtime = context.runtime;
  WindowHost* host = context.host;
  auto requestExit = context.requestExit;

  bridge.add("runtime_connection", [runtime](const Json& args, const ReplyPtr& reply) {
    auto restart = args.find("restart");
    if (restart != args.end() && !restart->is_boolean()) {
      reply->reject(argumentError("restart", "布尔值"));
      return;
    }
    runtime->whenReady(
        [reply](const Result<RuntimeConnection>& connection) {
          if (connection) {
            reply->resolve(connection->toJson());
          } else {
            reply->reject(connection.error().message());
          }
        },
        restart != args.end() && restart->get<bool>());
  });
  bridge.add("app_version",
             [](const Json&, const ReplyPtr& reply) { reply->resolve(OrderedJson(std::string(appVersion()))); });
  bridge.add("pick_local_attachment",
             [host](const Json&, const ReplyPtr& reply) { pickLocalAttachment(host, reply); });
  bridge.add("open_url", [host](const Json& args, const ReplyPtr& reply) { openUrl(host, args, reply); });
  bridge.add("exit", [requestExit](const Json& args, const ReplyPtr& reply) {
    auto code = args.find("code");
    if (code != args.end() && !code->is_number_integer()) {
      reply->reject(argumentError("code", "整数"));
      return;
    }
    reply->resolve(nullptr);
    requestExit(code == args.end() ? 0 : code->get<int>(), false);
  });
  bridge.add("restart", [requestExit](const Json&, const ReplyPtr& reply) {
    reply->resolve(nullptr);
    requestExit(0, true);
  });
}

}  // namespace velmo::shell
