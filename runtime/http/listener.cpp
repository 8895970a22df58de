/*
 * Opens or adopts the listening socket and reads back the address it is bound to. listenTcp splits
 * the address, resolves the host and takes the first result that can be bound and listened on;
 * adoptListener only checks and marks a descriptor it is given. Success hands the caller an open
 * descriptor, and failures come back as errors that name the address or descriptor.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmo::http {

namespace {

base::Error listenError(const std::string& address, const char* step, const std::string& reason) {
  return base::Error("listen tcp " + address + ": " + step + ": " + reason);
}

}  // namespace

// The last colon separates the port, so an IPv6 host needs brackets: "[::1]:80" gives "::1" and
// "80", while "::1:80" is refused. "[::1]" without a port splits inside the brackets into "[:" and
// "1]" and fails as well. The port text itself is not checked here.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return base::Error("address " + address + ": missing port in address",
                       base::ErrorKind::InvalidArgument);
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Error("address " + address + ": too many colons in address",
                       base::ErrorKind::InvalidArgument);
  }
  return std::make_pair(host, port);
}

base::Result<int> listenTcp(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) return parts.error();
  const auto& [host, port] = *parts;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host passes null, which with AI_PASSIVE asks for the wildcard address, as for
  // ":8080". AI_NUMERICSERV refuses service names such as "http".
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return listenError(address, "lookup", ::gai_strerror(rc));

  std::string lastError = "no address";
  const char* lastStep = "lookup";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastStep = "socket";
      lastError = std::strerror(errno);
      continue;
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastStep = "bind";
      // errno is read before close(), which may overwrite it.
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastStep = "listen";
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return listenError(address, lastStep, lastError);
}

base::Result<int> adoptListener(int fd) {
  const std::string what = "listen fd " + std::to_string(fd);
  int listening = 0, type = 0;
  socklen_t length = sizeof listening;
  // ENOTSOCK passes on to the shared message below, with listening still 0; other failures, such
  // as a closed descriptor, report their own reason.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 && errno != ENOTSOCK) {
    return base::Error(what + ": " + std::strerror(errno));
  }
  length = sizeof type;
  sockaddr_storage addr{};
  socklen_t addrLength = sizeof addr;
  // The family check turns away Unix stream sockets, which can listen too.
  bool tcp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLength) == 0 &&
             (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
  if (!listening || !tcp) return base::Error(what + ": not a listening TCP socket");
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return base::Error(what + ": " + std::strerror(errno));
  return fd;
}

// Useful after binding port 0, when the kernel picks the port.
int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

std::string localAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(localPort(fd));
  }
  if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(localPort(fd));
  }
  return "";
}

}  // namespace velmo::http
