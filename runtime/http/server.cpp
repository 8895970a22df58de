/*
 * Accepts connections on one listening socket, gives each a detached thread, and keeps the shared
 * table by which connections are counted, evicted and drained. A socket is registered before its
 * thread starts; beginRequest() and endRequest() switch its entry between busy and idle, and only
 * idle entries may be evicted. One mutex orders these steps against shutdown. One condition
 * variable wakes both the accept loop waiting for room and the callers waiting for the table to
 * empty.
 */
#include "http/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "http/listener.h"
#include "http/server_state.h"

namespace velmo::http {

namespace {

// Each connection costs a descriptor and a thread; half the descriptors stay
// for files, the engine and downloads.
size_t connectionLimit(size_t configured) {
  if (configured > 0) return configured;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  // A descriptor limit of 512 gives 256, 20 gives the floor of 16, and 65536 gives the cap of
  // 1024. A configured value skips this clamp.
  return std::clamp<size_t>(limit.rlim_cur / 2, 16, 1024);
}

}  // namespace

ServerState::ServerState(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(o),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      maxConnections_(connectionLimit(o.maxConnections)) {}

ServerState::~ServerState() {
  if (listenFd >= 0) ::close(listenFd);
  ::close(wakeFd);
}

bool ServerState::addConnection(int fd, uint64_t& id) {
  std::unique_lock lock(mu_);
  // Evicted connections stay in the table until removed but no longer take up room. With a maximum
  // of 16 and 16 entries, evicting one leaves 16 - 1 = 15, so the newcomer enters without waiting
  // for the old thread to finish. If all are busy, this blocks the accept loop until endRequest(),
  // removeConnection() or beginShutdown() notifies.
  while (!shuttingDown_ && conns_.size() - evicted_ >= maxConnections_ && !evictLongestIdleLocked()) {
    cv_.wait(lock);
  }
  if (shuttingDown_) return false;
  id = nextId_++;
  conns_.emplace(id, Connection{fd, false, false, std::chrono::steady_clock::now()});
  watcher.watch(id, fd);
  return true;
}

bool ServerState::evictLongestIdleLocked() {
  Connection* longest = nullptr;
  for (auto& [id, conn] : conns_) {
    if (conn.active || conn.evicted) continue;
    if (!longest || conn.idleSince < longest->idleSince) longest = &conn;
  }
  if (!longest) return false;
  // Its thread, waiting for a header, sees the end of the stream and closes.
  ::shutdown(longest->fd, SHUT_RDWR);
  longest->evicted = true;
  ++evicted_;
  return true;
}

bool ServerState::beginRequest(uint64_t id) {
  std::lock_guard lock(mu_);
  Connection& conn = conns_[id];
  // Eviction and this check hold the same mutex, so a connection either turns busy first and is
  // spared, or is evicted first and refused here. The id must still be registered, because
  // conns_[id] would insert an entry for an unknown one.
  if (shuttingDown_ || conn.evicted) return false;
  conn.active = true;
  return true;
}

void ServerState::endRequest(uint64_t id) {
  std::lock_guard lock(mu_);
  Connection& conn = conns_[id];
  conn.active = false;
  conn.idleSince = std::chrono::steady_clock::now();
  // An idle connection can now be evicted, so an addConnection() waiting for room has to look
  // again.
  cv_.notify_all();
}

void ServerState::removeConnection(uint64_t id) {
  watcher.unwatch(id);
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    // Erasing an evicted entry must also lower evicted_; otherwise the count of occupied places
    // would come out too small.
    if (it->second.evicted) --evicted_;
    conns_.erase(it);
  }
  cv_.notify_all();
}

bool ServerState::isShuttingDown() {
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

bool ServerState::isForcedDown() { return forcedDown_; }

void ServerState::beginShutdown() {
  {
    // The flag is set before the sockets are touched, so whoever is woken by them already finds it
    // true.
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    cv_.notify_all();
  }
  // New connections are refused from here on.
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
  // An eventfd stays readable until its counter is read, so one write is enough for every thread
  // that polls it.
  uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

bool ServerState::waitForNoConnections(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return conns_.empty(); });
}

void ServerState::forceClose() {
  forcedDown_ = true;
  watcher.cancelAll();
  std::lock_guard lock(mu_);
  // shutdown() rather than close(): the fd stays owned by its thread, and a
  // blocked read or write there returns at once.
  for (const auto& [id, conn] : conns_) ::shutdown(conn.fd, SHUT_RDWR);
}

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(handler), options)) {}

Server::~Server() {
  state_->beginShutdown();
}

base::Result<void> Server::listen(const std::string& address) {
  base::Result<int> fd = listenTcp(address);
  if (!fd) return fd.error();
  adopt(*fd);
  return {};
}

void Server::adopt(int listeningFd) { state_->listenFd = listeningFd; }

int Server::port() const { return state_->listenFd >= 0 ? localPort(state_->listenFd) : 0; }

namespace {

bool isTemporaryAcceptError(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EMFILE ||
         err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPERM;
}

}  // namespace

base::Result<void> Server::serve() {
  std::shared_ptr<ServerState> state = state_;
  if (state->listenFd < 0) return base::Error("http: server is not listening");
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    pollfd fds[2] = {{state->listenFd, POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return base::Error(std::string("accept: ") + std::strerror(errno));
    }
    // Checked before accept4(), since shutting the listening socket down also wakes the poll.
    // After EINTR both revents are still 0, and the loop simply polls again.
    if (state->isShuttingDown()) return {};
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!isTemporaryAcceptError(err)) return base::Error(std::string("accept: ") + std::strerror(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end.
        std::this_thread::sleep_for(backoff);
        // Successive failures wait 5, 10, 20 ms and so on up to 1000 ms; the next accepted
        // connection resets the wait to 5.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    uint64_t id = 0;
    if (!state->addConnection(fd, id)) {
      ::close(fd);
      return {};
    }
    // If no thread starts, nobody else will release this connection, so its descriptor and table
    // entry are given up here and the server keeps accepting.
    try {
      std::thread(serveConnection, state, fd, id).detach();
    } catch (const std::system_error& e) {
      base::logf("[runtime] http: cannot start a connection thread: %s", e.what());
      ::close(fd);
      state->removeConnection(id);
    }
  }
}

base::Result<void> Server::shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  state_->beginShutdown();
  // An empty table succeeds at once, even with a grace of zero. After forceClose() the call does
  // not wait again; waitForConnections() does that.
  if (state_->waitForNoConnections(deadline)) return {};
  state_->forceClose();
  return base::deadlineError();
}

bool Server::waitForConnections(std::chrono::milliseconds limit) {
  return state_->waitForNoConnections(std::chrono::steady_clock::now() + limit);
}

}  // namespace velmo::http
