/*
 * Hands the engine to one caller at a time, in order of arrival. take() queues a numbered ticket
 * and sleeps until it is first and nobody holds the engine; the returned Turn gives the engine
 * back when destroyed, which wakes the line. A Turn must therefore not outlive its queue.
 */
#include "engine/engine_queue.h"

#include <algorithm>
#include <utility>

namespace velmo::engine {

// The moved-from turn loses its queue, so the release happens once.
EngineQueue::Turn::Turn(Turn&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), waited_(other.waited_) {}

EngineQueue::Turn::~Turn() {
  if (queue_) queue_->release();
}

base::Result<EngineQueue::Turn> EngineQueue::take(const base::Context& ctx, const std::string& chatId,
                                                  const std::function<void()>& onQueued) {
  std::unique_lock lock(mu_);
  Ticket mine{nextNumber_++, chatId};
  bool mustWait = holder_.has_value() || !waiting_.empty();
  // Waiting behind upkeep or the same chat's own work is short and not the
  // other chat's answer the user should hear about.
  auto anotherChat = [&](const Ticket& t) { return !t.chatId.empty() && t.chatId != chatId; };
  bool behindAnotherChat = (holder_ && anotherChat(*holder_)) || std::any_of(waiting_.begin(), waiting_.end(), anotherChat);
  // Queued before the lock is dropped for the callback, so later arrivals line up behind this
  // caller.
  waiting_.push_back(mine);
  if (behindAnotherChat && onQueued) {
    lock.unlock();
    onQueued();
    lock.lock();
  }
  bool myTurn = changed_.wait(lock, ctx.token(), [&] {
    return !holder_ && !waiting_.empty() && waiting_.front().number == mine.number;
  });
  if (!myTurn) {
    // Erased by number, because one chat may have several tickets waiting.
    std::erase_if(waiting_, [&](const Ticket& t) { return t.number == mine.number; });
    changed_.notify_all();  // the one behind may be first now
    return *ctx.err();
  }
  waiting_.pop_front();
  holder_ = mine;
  return Turn(this, mustWait);
}

std::optional<EngineQueue::Turn> EngineQueue::takeIfIdle() {
  std::lock_guard lock(mu_);
  if (holder_ || !waiting_.empty()) return std::nullopt;
  holder_ = Ticket{nextNumber_++, ""};
  return Turn(this, false);
}

std::optional<std::chrono::steady_clock::time_point> EngineQueue::idleSince() const {
  std::lock_guard lock(mu_);
  if (holder_ || !waiting_.empty()) return std::nullopt;
  return idleSince_;
}

size_t EngineQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void EngineQueue::release() {
  {
    std::lock_guard lock(mu_);
    holder_.reset();
    idleSince_ = std::chrono::steady_clock::now();
  }
  // Wakes all, since only the front ticket's waiter can proceed and notify_one might pick another.
  changed_.notify_all();
}

}  // namespace velmo::engine
