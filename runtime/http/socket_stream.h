// A blocking connected socket shaped as Beast's SyncReadStream, with the two
// things the server needs while it waits for a request header: a deadline,
// and an interruption when the server begins to shut down (the wake fd turns
// readable). Internal to the HTTP server; used by one connection thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

namespace velmo::http {

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;

  SocketStream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  int fd() const { return fd_; }
  // Reads fail with timed_out after `deadline`; nullopt: no deadline.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // While interruptible, reads fail with operation_aborted once the wake fd
  // is readable.
  void setInterruptible(bool interruptible) { interruptible_ = interruptible; }

  // Waits until the socket has bytes (or an end) to read. Returns the reason
  // when it cannot: timed_out, operation_aborted, or a poll failure.
  boost::system::error_code waitReadable() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int timeout = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) return boost::asio::error::timed_out;
        timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      int n = ::poll(fds, interruptible_ ? 2 : 1, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, boost::system::system_category()};
      }
      if (n == 0) continue;  // the deadline check above ends the wait
      if (interruptible_ && (fds[1].revents & POLLIN)) return boost::asio::error::operation_aborted;
      if (fds[0].revents) return {};
    }
  }

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) {
        target = *it;
        break;
      }
    }
    if (target.size() == 0) return 0;
    for (;;) {
      // Try first: on a busy keep-alive connection the bytes are usually
      // there already, and the poll would be a wasted system call.
      ssize_t n = ::recv(fd_, target.data(), target.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = {errno, boost::system::system_category()};
        return 0;
      }
      ec = waitReadable();
      if (ec) return 0;
    }
  }

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  int wakeFd_;
  std::optional<Clock::time_point> deadline_;
  bool interruptible_ = false;
};

}  // namespace velmo::http
