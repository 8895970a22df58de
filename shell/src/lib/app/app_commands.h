// The commands the interface may call through the bridge, besides the
// updater's: runtime_connection, app_version, pick_local_attachment,
// open_url, exit and restart.
//
// runtime_connection answers once a runtime serves: {"base_url", "token"} of
// the one running now (a runtime started again after a crash has a new port
// and token), or the reason none can be started. {"restart": true} asks a
// supervisor that gave up to try again first.
#pragma once

#include <functional>
#include <memory>

#include "lib/bridge/command_bridge.h"
#include "lib/platform/window_host.h"
#include "lib/supervision/runtime_supervisor.h"

namespace velmo::shell {

struct AppCommandContext {
  WindowHost* host = nullptr;
  std::shared_ptr<RuntimeSupervisor> runtime;
  // Asks the app to end (restart: start again afterwards). Main thread.
  std::function<void(int code, bool restart)> requestExit;
};

void addAppCommands(CommandBridge& bridge, const AppCommandContext& context);

// The native dialog's filter: every accepted type key as "*.<key>" in any
// letter case, and the names that are a key by themselves (Makefile).
FileFilter attachmentFileFilter();

}  // namespace velmo::shell
