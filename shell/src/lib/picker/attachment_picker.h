// pick_local_attachment: the native open-file dialog, then the checks on the
// chosen file (size, type, name) and its content as base64. The dialog is
// given as a function so that the checks run the same with a scripted choice
// in tests. It blocks: its caller is the command's worker
// (picker_commands.h), so the file read never holds up the window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velmo::shell {

inline constexpr std::string_view kAttachmentFilterName = "支持的文件";

struct PickedLocalFile {
  std::string name;
  std::string mediaType;
  uint64_t size = 0;
  std::string data;  // base64

  base::OrderedJson toJson() const;
};

// The dialog: a chosen local path, nothing when cancelled, or an error when
// the choice is not a local file.
using FileDialog = std::function<base::Result<std::optional<std::string>>()>;

// Shows the dialog and reads the choice: the file, nothing when cancelled,
// or the user's error text.
base::Result<std::optional<PickedLocalFile>> pickLocalAttachmentBlocking(const FileDialog& dialog);

}  // namespace velmo::shell
