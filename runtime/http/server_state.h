// What the server and its connection threads share. Each connection thread
// holds a shared_ptr to it, so a thread abandoned by a forced shutdown never
// outlives the state it uses. Internal to the HTTP server.
//
// Lock: mu_ guards shuttingDown_, evicted_ and conns_. Nothing else is done
// under it but shutting a socket down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/context.h"
#include "http/disconnect_watcher.h"
#include "http/server.h"

namespace velmo::http {

class ServerState {
 public:
  ServerState(Handler handler, ServerOptions options);
  ~ServerState();

  const Handler handler;
  const ServerOptions options;
  int listenFd = -1;
  // Readable once shutdown begins: wakes the accept loop and every
  // connection that waits for a request header.
  const int wakeFd;
  // Knows each connection's running request, to cancel it when the client
  // hangs up or the server is forced down.
  DisconnectWatcher watcher;

  // Registers a new connection once there is room for it (see maxConnections
  // in server.h); false (and nothing registered) when the server is shutting
  // down.
  bool addConnection(int fd, uint64_t& id);
  // Marks the connection busy with a request; false when the server is
  // shutting down or the connection was closed to make room, in which case
  // the request must not be served.
  bool beginRequest(uint64_t id);
  void endRequest(uint64_t id);
  void removeConnection(uint64_t id);
  bool isShuttingDown();
  bool isForcedDown();

  // Marks the start of shutdown and wakes everyone waiting on wakeFd.
  void beginShutdown();
  // Waits until no connection is left, or `deadline`; true when none is.
  bool waitForNoConnections(std::chrono::steady_clock::time_point deadline);
  // Cancels every request and shuts every remaining socket down.
  void forceClose();

 private:
  struct Connection {
    int fd;
    bool active = false;
    bool evicted = false;  // its socket was shut down to make room
    std::chrono::steady_clock::time_point idleSince;
  };
  // Shuts down the socket of the connection idle longest; false when every
  // connection is busy.
  bool evictLongestIdleLocked();

  const size_t maxConnections_;
  std::mutex mu_;
  std::condition_variable cv_;  // a connection ended or went idle, or shutdown began
  bool shuttingDown_ = false;
  size_t evicted_ = 0;  // connections in conns_ that are on their way out
  std::atomic<bool> forcedDown_{false};  // set before cancelling, read without mu_
  uint64_t nextId_ = 1;
  std::map<uint64_t, Connection> conns_;
};

// Serves one accepted connection until it closes; runs on its own thread.
void serveConnection(std::shared_ptr<ServerState> state, int fd, uint64_t id);

}  // namespace velmo::http
