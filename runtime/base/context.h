// Cancellation shared by everything that may block: requests, downloads,
// engine loads, retries and completion streams. A Context ends once, either
// cancelled or past its deadline; children end with their parent.
//
// Watch for the end with a std::stop_callback on token(): its destructor waits
// for a running callback, so the callback may safely touch objects that the
// watcher owns (a curl multi handle, a socket).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace velmo::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself.
  static ContextPtr background();
  // Ends when cancel() is called or the parent ends.
  static ContextPtr withCancel(const ContextPtr& parent);
  // Like withCancel, and also ends with DeadlineExceeded after `timeout`.
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() { end(ErrorKind::Canceled); }
  bool done() const { return source_.stop_requested(); }
  // "context canceled" or "context deadline exceeded" once ended.
  std::optional<Error> err() const;
  std::stop_token token() const { return source_.get_token(); }

  // Sleeps until `duration` has passed (true) or the context ends (false).
  bool sleepFor(Clock::duration duration) const;

  // Ends the context with the given kind; the first end wins.
  void end(ErrorKind kind);

 private:
  Context() = default;
  void attachToParent(const ContextPtr& parent);

  std::stop_source source_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<ErrorKind> reason_;  // guarded by mu_
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  ContextPtr parent_;  // keeps the parent's stop state alive while linked
};

Error canceledError();
Error deadlineError();

// Takes `mu` (the caller unlocks it), unless `ctx` ends first: then the
// context's error and `mu` is not held. For a lock that may be held for long
// (a model load, a download), so that a caller whose request ended does not
// wait for it.
Result<void> lockUnlessEnded(std::mutex& mu, const Context& ctx);

}  // namespace velmo::base
