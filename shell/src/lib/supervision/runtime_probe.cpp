/*
 * Opens the loopback socket a runtime will serve on, and asks that port over HTTP until the answer
 * is 200. The listener remembers the port number after its descriptor is closed, since the probe
 * needs it later. waitForHealth repeats askOnce, which turns one connection into an HTTP status, 0
 * for worth another try, or an error that ends the wait.
 */
#include "lib/supervision/runtime_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/system_errors.h"
#include "base/unique_fd.h"

namespace velmo::shell {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The longest single poll and also the pause between attempts, so keepWaiting and the deadline are
// looked at about every 100 ms.
constexpr auto kSlice = std::chrono::milliseconds(100);

// Port 0 lets the system choose one on bind. Address and port are stored in network byte order.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The status of one answer to GET /v1/health, read on one connection.
// Status 0: the connection closed before an answer (the runtime ended).
Result<int> askOnce(uint16_t port, const std::string& token, Clock::time_point deadline,
                    const std::function<bool()>& keepWaiting) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return Error(base::systemErrorText(errno));
  sockaddr_in address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which by
  // default ends the process.
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::string received;
  while (received.find("\r\n") == std::string::npos) {
    if (!keepWaiting()) return Error("已停止等待");
    if (Clock::now() >= deadline) return Error("等待超时");
    pollfd ready{socket.get(), POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(kSlice.count()));
    if (rc < 0 && errno != EINTR) return Error(base::systemErrorText(errno));
    // Timed out or interrupted: go round again to the two checks above.
    if (rc <= 0) continue;
    char buffer[256];
    ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    received.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 OK"
  size_t space = received.find(' ');
  // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 bytes are needed and the status
  // is at 9 to 11.
  if (space == std::string::npos || received.size() < space + 4) return Error("回答无法识别");
  return std::atoi(received.substr(space + 1, 3).c_str());
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return Error(base::systemErrorText(errno));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // getsockname comes after bind, because only then is there a chosen port to read back.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error(base::systemErrorText(errno));
  }
  return LoopbackListener(socket.release(), ntohs(address.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener::~LoopbackListener() { closeOurCopy(); }

// The descriptor becomes -1 as it is closed, so the destructor running after an explicit call does
// not close the same number twice.
void LoopbackListener::closeOurCopy() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> waitForHealth(uint16_t port, const std::string& token, Clock::time_point deadline,
                           const std::function<bool()>& keepWaiting) {
  for (;;) {
    auto status = askOnce(port, token, deadline, keepWaiting);
    if (!status) return status.error();
    if (*status == 200) return {};
    if (*status != 0) return Error("健康检查返回 " + std::to_string(*status));
    // Refused or cut off: the runtime has ended, or is about to be seen so.
    if (!keepWaiting()) return Error("已停止等待");
    if (Clock::now() >= deadline) return Error("等待超时");
    std::this_thread::sleep_for(kSlice);
  }
}

}  // namespace velmo::shell
