// The app's own bridge commands: app_version, open_url, exit and restart.
// The runtime's, the picker's and the updater's commands sit beside their
// features (supervision/, picker/, updater/).
#pragma once

#include <functional>

#include "lib/bridge/command_bridge.h"
#include "lib/platform/window_host.h"

namespace velmo::shell {

// `requestExit` asks the app to end (restart: start again afterwards); it is
// called on the main thread.
void addAppCommands(CommandBridge& bridge, WindowHost* host, std::function<void(int code, bool restart)> requestExit);

}  // namespace velmo::shell
