// The HTTP/1.1 server: one thread per connection, each running the handler
// for its requests in turn (keep-alive). What a client may hold is bounded:
// - a request header must arrive within the read-header time-out of the
//   moment the connection went idle (accepted, or its last response done), so
//   an idle keep-alive connection closes after that long;
// - a request body that delivers nothing for the body stall time-out fails;
// - at most maxConnections connections (and so threads) exist at once: a
//   newcomer makes the connection idle longest close, or, when every one is
//   busy, waits in the listen queue until one ends.
// Responses are not timed, so an answer stream may stay open as long as it lasts.
//
// Lifetime: listen() or adopt(), then serve() (blocks, usually in a thread of its own)
// until shutdown(). shutdown(grace) stops accepting, closes idle connections,
// waits up to `grace` for running requests, then cancels the Contexts of the
// requests still running and closes their connections. The Server object may
// be destroyed while abandoned connection threads still run: they keep the
// state they need alive themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace velmo::http {

class ServerState;

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds bodyStallTimeout{30000};
  // 0: half the process's descriptor limit, at least 16 and at most 1024.
  size_t maxConnections = 0;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("127.0.0.1:11588", "[::1]:0", ":8080"). Port 0 picks a
  // free one; see port(). Fails with the system's reason ("address already in
  // use").
  base::Result<void> listen(const std::string& address);
  // Serves on a socket that already listens (listenTcp, adoptListener); the
  // server closes it.
  void adopt(int listeningFd);
  int port() const;

  // Accepts connections until shutdown(); then returns success. An accept
  // failure that is not temporary is returned as an error.
  base::Result<void> serve();

  // Graceful shutdown as described above. Success when every request ended
  // within `grace`; a DeadlineExceeded error when some had to be cut off.
  base::Result<void> shutdown(std::chrono::milliseconds grace);

  // After a forced shutdown, waits up to `limit` for the cut-off connection
  // threads to end; true when none is left.
  bool waitForConnections(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace velmo::http
