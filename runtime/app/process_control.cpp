/*
 * Turns signals, a vanished parent and a closed input into a cancelled context or a call to stop.
 * Each source has its own watching thread, and a pipe wakes those that block in read or poll.
 * SignalContext's handlers reach its watcher through the global signalPipe, so the pipe must exist
 * before the handlers are set and stay open until they are removed.
 */
#include "app/process_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

namespace velmo::app {

namespace {

// Written by the signal handler, read by the watcher thread: a pipe is one of
// the few things a handler may touch.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  char byte = 1;
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void setHandlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void initProcessGroup() { (void)::setpgid(0, 0); }

void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

SignalContext::SignalContext() : context_(base::Context::withCancel(base::Context::background())) {
  (void)::pipe2(signalPipe, O_CLOEXEC);
  setHandlers(onSignal);
  watcher_ = std::thread([this] {
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(signalPipe[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    context_->cancel();
  });
}

SignalContext::~SignalContext() {
  // stop() removes the handlers and wakes the watcher, so join can return before the pipe is
  // closed.
  stop();
  watcher_.join();
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void SignalContext::stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  setHandlers(SIG_DFL);
  context_->cancel();
  char byte = 0;
  (void)!::write(signalPipe[1], &byte, 1);  // ends the watcher thread
}

std::thread watchParent(base::ContextPtr ctx, pid_t ppid, std::function<void()> stop,
                        std::chrono::milliseconds interval) {
  // The empty thread is not joinable, so check joinable() before join.
  if (ppid < 2) return {};
  return std::thread([ctx = std::move(ctx), ppid, stop = std::move(stop), interval] {
    while (ctx->sleepFor(interval)) {
      if (::getppid() != ppid) {
        stop();
        return;
      }
    }
  });
}

std::thread watchInput(base::ContextPtr ctx, int fd, std::function<void()> stop) {
  return std::thread([ctx = std::move(ctx), fd, stop = std::move(stop)] {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    {
      // The inner block ends this callback before wake is closed; its destructor waits for a call
      // in progress on another thread.
      std::stop_callback onEnd(ctx->token(), [&wake] {
        char byte = 0;
        (void)!::write(wake[1], &byte, 1);
      });
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      bool ended = false;
      while (!ended && !ctx->done()) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // The context ended: ended stays false, so stop is not called.
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the end of input; the remaining negative results are read errors and count as
        // the end too.
        ended = n <= 0;
      }
      if (ended && !ctx->done()) stop();
    }
    ::close(wake[0]);
    ::close(wake[1]);
  });
}

}  // namespace velmo::app
