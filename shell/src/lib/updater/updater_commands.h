// The updater's bridge commands: check, download_and_install, download and
// install (restart is an app command).
//
// While download_and_install or download runs, the page receives its
// progress as DOM events on window: a CustomEvent named
// "velmo:updater-progress" whose detail is {"rid", "event", "data"} with the
// event "Started" (data.contentLength, absent when unknown), "Progress"
// (data.chunkLength) or "Finished" (no data).
#pragma once

#include <memory>

#include "lib/bridge/command_bridge.h"
#include "lib/platform/window_host.h"
#include "lib/updater/updater.h"

namespace velmo::shell {

inline constexpr char kUpdaterProgressEvent[] = "velmo:updater-progress";

void addUpdaterCommands(CommandBridge& bridge, WindowHost* host, std::shared_ptr<Updater> updater);

}  // namespace velmo::shell
