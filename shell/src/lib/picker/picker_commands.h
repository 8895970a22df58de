// The pick_local_attachment bridge command: the native open-file dialog, then
// the checks and the read of attachment_picker.h; the reply is the file
// ({"name", "media_type", "size", "data"}), null when cancelled, or the
// user's error text.
#pragma once

#include "lib/bridge/command_bridge.h"
#include "lib/platform/window_host.h"

namespace velmo::shell {

void addPickerCommands(CommandBridge& bridge, WindowHost* host);

// The native dialog's filter: every accepted type key as "*.<key>" in any
// letter case, and the names that are a key by themselves (Makefile).
FileFilter attachmentFileFilter();

}  // namespace velmo::shell
