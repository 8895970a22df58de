#include "base/context.h"

#include <functional>
#include <map>
#include <thread>

namespace velmo::base {

namespace {

// One thread ends every context whose deadline has passed. Entries hold weak
// references, so a context that is dropped early costs nothing more.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // never destroyed: its thread outlives main
    return *timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    entries_.emplace(when, std::move(ctx));
    // The new deadline may be earlier than the one the thread is waiting for, so it must wake and
    // look at the first entry again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto ctx = first->second.lock();
      entries_.erase(first);
      if (!ctx) continue;
      // end() runs callbacks, and one that creates a context with a timeout would call add() and
      // deadlock if mu_ were still held.
      lock.unlock();
      ctx->end(ErrorKind::DeadlineExceeded);
      // This may be the last reference, so the context is destroyed before the lock is taken
      // again.
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> entries_;
};

}  // namespace

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::withCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  if (parent) ctx->attachToParent(parent);
  return ctx;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  ContextPtr ctx = withCancel(parent);
  DeadlineTimer::instance().add(Clock::now() + timeout, ctx);
  return ctx;
}

Context::~Context() {
  // Unlink before members go away so a parent ending now cannot reach us.
  parentLink_.reset();
}

void Context::attachToParent(const ContextPtr& parent) {
  parent_ = parent;
  std::weak_ptr<Context> self = weak_from_this();
  // If the parent has already ended, the callback runs right here and the child starts out ended.
  // It holds the child weakly, since a strong reference stored inside the child would keep it
  // alive forever.
  parentLink_.emplace(parent->token(), std::function<void()>([self, parentCtx = parent.get()] {
    auto ctx = self.lock();
    if (!ctx) return;
    std::optional<Error> why = parentCtx->err();
    ctx->end(why && why->is(ErrorKind::DeadlineExceeded) ? ErrorKind::DeadlineExceeded
                                                          : ErrorKind::Canceled);
  }));
}

void Context::end(ErrorKind kind) {
  {
    std::lock_guard lock(mu_);
    if (reason_) return;
    // Set before the stop request, so callbacks that ask err() find the reason.
    reason_ = kind;
  }
  // Callbacks run here, outside mu_, so they may query this context.
  source_.request_stop();
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  if (!reason_) return std::nullopt;
  return *reason_ == ErrorKind::DeadlineExceeded ? deadlineError() : canceledError();
}

bool Context::sleepFor(Clock::duration duration) const {
  std::unique_lock lock(mu_);
  auto deadline = Clock::now() + duration;
  // wait_until returns the predicate's value, so an ended context gives false, at once if it had
  // ended before the call.
  return !cv_.wait_until(lock, deadline, [this] { return reason_.has_value(); });
}

Result<void> lockUnlessEnded(std::mutex& mu, const Context& ctx) {
  // Polling try_lock rather than a timed mutex: ThreadSanitizer does not see
  // timed locking and would report every unlock.
  while (!mu.try_lock()) {
    if (!ctx.sleepFor(std::chrono::milliseconds(5))) return *ctx.err();
  }
  return {};
}

}  // namespace velmo::base
