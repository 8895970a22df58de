/*
 * A background thread waits in epoll for clients that hang up and cancels the context of the
 * request running on that connection. Connection threads register through watch() and
 * setRequest(); both sides share entries_ under mu_. A hang-up with no request set is remembered
 * in peerGone, so setRequest() cancels the next one at once.
 */
#include "http/disconnect_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmo::http {

namespace {

// Connection ids start at 1, so 0 can name the wake-up descriptor.
constexpr uint64_t kWakeId = 0;

}  // namespace

DisconnectWatcher::DisconnectWatcher() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { loop(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The loop uses both descriptors, so they are closed only after it has ended.
  thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void DisconnectWatcher::watch(uint64_t id, int fd) {
  {
    std::lock_guard lock(mu_);
    // The entry must exist before epoll knows the descriptor: loop() ignores unknown ids, and an
    // edge-triggered hang-up may not be reported again.
    entries_[id] = Entry{fd, false, nullptr};
  }
  epoll_event ev{};
  // Edge-triggered, because a hang-up lasts and would otherwise wake the loop endlessly.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

void DisconnectWatcher::unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void DisconnectWatcher::setRequest(uint64_t id, base::ContextPtr context) {
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.request = context;
    gone = it->second.peerGone;
  }
  if (gone) context->cancel();
}

void DisconnectWatcher::clearRequest(uint64_t id) {
  // Declared before the lock, hence destroyed after the unlock.
  base::ContextPtr finished;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) finished = std::move(it->second.request);
}

void DisconnectWatcher::cancelAll() {
  // Contexts are collected under mu_ but cancelled after its release, so a cancel callback may
  // call this class without deadlock.
  std::vector<base::ContextPtr> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : entries_) {
      if (entry.request) running.push_back(entry.request);
    }
  }
  for (auto& context : running) context->cancel();
}

void DisconnectWatcher::loop() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      base::ContextPtr hungUp;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        // unwatch() may have run after epoll_wait() returned this event.
        if (it == entries_.end()) continue;
        it->second.peerGone = true;
        hungUp = it->second.request;
      }
      // Cancelled outside mu_: cancel callbacks may do real work.
      if (hungUp) hungUp->cancel();
    }
  }
}

}  // namespace velmo::http
