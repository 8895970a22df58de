// What black-box tests look at to tell who can reach the engine: the engine
// processes that a runtime started, the TCP ports they listen on, and
// whether another user can connect to a UNIX socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::testing {

// The processes whose parent is `parent` and whose command line contains
// `name` (e.g. "fake_engine.py", "llama-server").
std::vector<pid_t> childProcesses(pid_t parent, const std::string& name);

// The TCP ports (IPv4 and IPv6) on which process `pid` listens.
std::vector<int> listeningTcpPorts(pid_t pid);

// Tries to connect to the UNIX socket at `path` as the user "nobody" (with
// setpriv). True when it connected, false when it was refused, nullopt when
// the test cannot take another user's place (not root, or no setpriv).
std::optional<bool> strangerCanConnect(const std::string& path);

}  // namespace velmo::testing
