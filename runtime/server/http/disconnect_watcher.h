// Notices clients that hang up while their request's handler runs: one epoll
// thread per server watches the registered sockets for the peer's FIN or a
// reset (EPOLLRDHUP, EPOLLHUP, EPOLLERR; never plain readability, so body
// bytes and pipelined requests do not count) and cancels the request's
// Context. Internal to the HTTP server; all methods are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmo::http {

class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Starts watching `fd`; returns the id to pass to unwatch(). The caller
  // keeps `fd` open until unwatch() has returned.
  uint64_t watch(int fd, base::ContextPtr context);
  void unwatch(uint64_t id);

 private:
  void loop();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  uint64_t nextId_ = 1;  // guarded by mu_
  struct Entry {
    int fd;
    base::ContextPtr context;
  };
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace velmo::http
