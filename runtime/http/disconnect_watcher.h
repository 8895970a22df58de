// Notices clients that hang up while their request's handler runs. Each
// connection is registered once for its whole life; one epoll thread per
// server watches the sockets for the peer's FIN or a reset (EPOLLRDHUP,
// EPOLLHUP, EPOLLERR, edge-triggered; never plain readability, so body bytes
// and pipelined requests do not count) and cancels the Context of the request
// running on that connection, or of the next one if none runs yet.
//
// Registering per connection rather than per request keeps the per-request
// cost at two uncontended lock operations. Internal to the HTTP server; all
// methods are thread-safe.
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

  // Starts watching `fd` under `id`; the caller keeps `fd` open until
  // unwatch(id) has returned.
  void watch(uint64_t id, int fd);
  void unwatch(uint64_t id);

  // The request now running on connection `id`; cancelled at once when the
  // peer has already hung up.
  void setRequest(uint64_t id, base::ContextPtr context);
  void clearRequest(uint64_t id);
  // Cancels the request of every connection (the server is forced down).
  void cancelAll();

 private:
  struct Entry {
    int fd;
    bool peerGone = false;
    base::ContextPtr request;
  };
  void loop();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace velmo::http
