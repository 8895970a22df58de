/*
 * Connects the pick_local_attachment command to the window's file dialog. The command moves to a
 * worker, which posts the dialog to the main thread, waits for the choice, reads the file and
 * answers through the reply.
 */
#include "lib/picker/picker_commands.h"

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "base/attachment_types.h"
#include "lib/picker/attachment_picker.h"

namespace velmo::shell {

using base::Json;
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
  // The callbacks hold this local by reference, which works because get() keeps the frame alive
  // until a choice is set. Run on the main thread, this would block the very thread that has to
  // show the dialog.
  std::promise<Result<std::optional<std::string>>> chosen;
  auto picked = chosen.get_future();
  host->post([host, &chosen] {
    host->pickFile(attachmentFileFilter(),
                   [&chosen](Result<std::optional<std::string>> choice) { chosen.set_value(std::move(choice)); });
  });
  return picked.get();
}

void pickLocalAttachment(WindowHost* host, const ReplyPtr& reply) {
  // The copied reply stays alive until the worker has answered; `host` is a plain pointer and must
  // outlive the worker.
  runOnWorker(reply, "打开文件选择器失败：", [host, reply] {
    auto picked = pickLocalAttachmentBlocking([host] { return askDialog(host); });
    if (!picked) {
      reply->reject(picked.error().message());
    } else if (!picked->has_value()) {
      // A cancelled dialog is no error: the page receives null.
      reply->resolve(nullptr);
    } else {
      reply->resolve((*picked)->toJson());
    }
  });
}

}  // namespace

FileFilter attachmentFileFilter() {
  FileFilter filter{std::string(kAttachmentFilterName), {}};
  for (const base::AttachmentType& type : base::attachmentTypes()) {
    // A type with both flags adds two patterns: the key "txt" would give "*.[tT][xX][tT]" and the
    // same without "*.".
    if (type.byExtension) filter.patterns.push_back("*." + anyCase(type.key));
    if (type.byName) filter.patterns.push_back(anyCase(type.key));
  }
  return filter;
}

void addPickerCommands(CommandBridge& bridge, WindowHost* host) {
  bridge.add("pick_local_attachment",
             [host](const Json&, const ReplyPtr& reply) { pickLocalAttachment(host, reply); });
}

}  // namespace velmo::shell
