/*
 * Producers append lines to a queue under mutex_, and one sender thread swaps the whole queue out
 * and writes it line by line without the lock. A line counts as pending until its write has ended,
 * so the limits and the destructor's wait cover lines in flight too. Once writable_ turns false it
 * stays so, and producers, sender and destructor all stop on it.
 */
#include "http/line_sender.h"

namespace velmo::http {

// sender_ is declared last, so the thread starts when the members it uses are ready.
LineSender::LineSender(ResponseWriter& writer, std::optional<ClientLimits> limits)
    : writer_(writer), limits_(limits), sender_([this] { sendQueued(); }) {}

LineSender::~LineSender() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    queued_.notify_one();
    auto ended = [&] { return pendingLines_ == 0 || !writable_; };
    if (limits_) {
      // The client gets as long to take the last lines as it gets for any
      // other line.
      while (!ended()) {
        // Progress moves the deadline: with a 10 s limit and a line taken at 4 s, the wake at 10 s
        // finds only 6 s passed and waits on until 14 s.
        drained_.wait_until(lock, lastProgress_ + limits_->stallLimit, ended);
        if (!ended() && fallenBehindLocked(Clock::now())) dropClientLocked();
      }
    } else {
      drained_.wait(lock, ended);
    }
  }
  sender_.join();
}

void LineSender::send(std::string line) { queue(std::move(line), false); }

void LineSender::sendLatest(std::string line) { queue(std::move(line), true); }

bool LineSender::writable() const {
  std::lock_guard lock(mutex_);
  return writable_;
}

void LineSender::queue(std::string line, bool replaceable) {
  std::lock_guard lock(mutex_);
  if (!writable_) return;
  Clock::time_point now = Clock::now();
  if (pendingLines_ == 0) lastProgress_ = now;  // the client was not behind a moment ago
  // A line the sender has already swapped out cannot be replaced, hence the check for an empty
  // queue. After a plain send() the new line is appended instead, which keeps the order.
  if (replaceable && lastReplaceable_ && !lines_.empty()) {
    pendingBytes_ += line.size();
    pendingBytes_ -= lines_.back().size();
    lines_.back() = std::move(line);
    return;
  }
  lastReplaceable_ = replaceable;
  pendingBytes_ += line.size();
  ++pendingLines_;
  lines_.push_back(std::move(line));
  if (fallenBehindLocked(now)) {
    dropClientLocked();
    return;
  }
  // The sender only sleeps on an empty queue.
  if (lines_.size() == 1) queued_.notify_one();
}

bool LineSender::fallenBehindLocked(Clock::time_point now) const {
  if (!limits_ || pendingLines_ == 0) return false;
  return pendingBytes_ > limits_->maxQueuedBytes || now - lastProgress_ >= limits_->stallLimit;
}

void LineSender::dropClientLocked() {
  writable_ = false;
  lines_.clear();
  // Closing the connection also ends a write that waits for this client.
  writer_.abandon();
  queued_.notify_one();
  drained_.notify_all();
}

void LineSender::sendQueued() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return !lines_.empty() || closing_ || !writable_; });
      // closing_ alone does not end the thread while lines wait: they are written first.
      if (lines_.empty() || !writable_) return;
      batch.swap(lines_);
    }
    for (const std::string& line : batch) {
      bool written = writer_.write(line) && writer_.flush();
      std::lock_guard lock(mutex_);
      if (!written) {
        writable_ = false;
        lines_.clear();
      }
      // Also reached when the client was dropped while this line was being written.
      if (!writable_) {
        drained_.notify_all();
        return;
      }
      --pendingLines_;
      pendingBytes_ -= line.size();
      lastProgress_ = Clock::now();
    }
    batch.clear();
    std::lock_guard lock(mutex_);
    if (pendingLines_ == 0) drained_.notify_all();
  }
}

}  // namespace velmo::http
