// Opening the server's listening socket from a "host:port" address.
// Internal to the HTTP server.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::http {

// Splits "host:port", "[v6]:port" or ":port"; fails without a port.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address);

// A listening TCP socket (close-on-exec, SO_REUSEADDR) bound to `address`.
// Errors read like "listen tcp 127.0.0.1:80: bind: Address already in use".
base::Result<int> listenTcp(const std::string& address);

// The local port of a bound socket, 0 when unknown.
int localPort(int fd);

}  // namespace velmo::http
