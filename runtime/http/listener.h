// The server's listening socket: opened from a "host:port" address, or
// handed over already listening by the process that started the runtime.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::http {

// Splits "host:port", "[v6]:port" or ":port"; fails without a port.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address);

// A listening TCP socket (close-on-exec, SO_REUSEADDR) bound to `address`.
// Errors read like "listen tcp 127.0.0.1:80: bind: Address already in use".
base::Result<int> listenTcp(const std::string& address);

// Takes over `fd`, which must be a listening TCP socket (an inherited one);
// marks it close-on-exec so that no child keeps the port. Errors read like
// "listen fd 3: not a listening TCP socket".
base::Result<int> adoptListener(int fd);

// The local port of a bound socket, 0 when unknown.
int localPort(int fd);
// "127.0.0.1:8080" or "[::1]:8080" for a bound socket, "" when unknown.
std::string localAddress(int fd);

}  // namespace velmo::http
