// The runtime_connection bridge command. It answers once a runtime serves:
// {"base_url", "token"} of the one running now (a runtime started again after
// a crash has a new port and token), or the reason none can be started.
// {"restart": true} asks a supervisor that gave up to try again first.
#pragma once

#include <memory>

#include "lib/bridge/command_bridge.h"
#include "lib/supervision/runtime_supervisor.h"

namespace velmo::shell {

void addRuntimeCommands(CommandBridge& bridge, std::shared_ptr<RuntimeSupervisor> runtime);

}  // namespace velmo::shell
