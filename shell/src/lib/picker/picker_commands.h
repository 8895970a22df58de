// The pick_local_attachment bridge command: the native open-file dialog, then
// the checks and the read of attachment_picker.h; the reply is the file
// ({"name", "media_type", "size", "data"}), null when cancelled, or the
// user's error text.
//
// Threads: the handler runs on the main thread and starts a detached worker
// per call (runOnWorker). The worker posts the dialog to the main thread and
// waits for the choice, then checks and reads the file and replies; no lock,
// since a call's state is its worker's own. Nothing cancels it: it ends once
// the dialog is answered and the file (20 MB at most) read, or with the
// process.
#pragma once

#include "lib/bridge/command_bridge.h"
#include "lib/platform/window_host.h"

namespace velmo::shell {

void addPickerCommands(CommandBridge& bridge, WindowHost* host);

// The native dialog's filter, from the attachment type table: "*.<key>" in
// any letter case for the keys that are extensions, the key itself for those
// that are whole names (Makefile, Dockerfile).
FileFilter attachmentFileFilter();

}  // namespace velmo::shell
