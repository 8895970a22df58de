// How the engine manager asks a child to stop: llama-server finishes its
// current work and exits on the interrupt signal.
#pragma once

#include "base/process.h"

namespace velmo::engine {

// Sends SIGINT (unless the process has already been reaped).
void requestProcessStop(const base::Process& process);

}  // namespace velmo::engine
