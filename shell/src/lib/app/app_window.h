// The main window as the installed app opens it: title, size, scheme, bridge
// script and the web view's folders. The start-up benchmark's floor opens the
// same window, so this stays apart from the application's other parts.
#pragma once

#include "lib/platform/window_host.h"

namespace velmo::shell {

WindowSettings appWindowSettings();

}  // namespace velmo::shell
