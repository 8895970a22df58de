/*
 * Only sends the signal and returns; waiting is left to the caller.
 */
#include "engine/process_stop.h"

#include <signal.h>

namespace velmo::engine {

void requestProcessStop(const base::Process& process) { process.signal(SIGINT); }

}  // namespace velmo::engine
