// The desktop application: builds the window from the app's settings, starts
// the runtime once the window exists, serves the interface's commands, and
// stops the runtime on every way out (window closed, exit or restart asked
// for, terminal signals). main() only calls run().
#pragma once

namespace velmo::shell {

// Options: --automation (WebKitWebDriver may drive the window), --dev (load
// the interface's development server), --version. Ends the process with the
// exit status (returns it only for --version).
int run(int argc, char** argv);

}  // namespace velmo::shell
