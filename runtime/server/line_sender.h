// Sends the lines of a streamed response (NDJSON) to the client from a thread
// of its own, so that whoever produces them never waits for the client: an
// answer's engine keeps generating and a download keeps its pace however a
// client reads. Each line is written and flushed by itself, in the order
// given; a line that cannot be written (the client went away) ends the
// writing, never the work.
//
// What happens to a client that does not keep up is the owner's choice:
// - with ClientLimits, a client that lets more than maxQueuedBytes pile up,
//   or takes no line for stallLimit while lines wait, is dropped: its
//   connection is closed at once and later lines are discarded;
// - lines sent with sendLatest() replace an earlier one the client has not
//   taken yet, so progress reports stay current and the queue stays short.
//
// While a LineSender lives, only its thread writes to the ResponseWriter.
// The destructor returns once every line has been sent, the client is gone,
// or (with limits) the client has been dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/response_writer.h"

namespace velmo::server {

struct ClientLimits {
  size_t maxQueuedBytes;
  std::chrono::milliseconds stallLimit;
};

class LineSender {
 public:
  using Clock = std::chrono::steady_clock;

  LineSender(http::ResponseWriter& writer, std::optional<ClientLimits> limits);
  ~LineSender();
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  // Queues `line`; never blocks on the client.
  void send(std::string line);
  // Queues `line` in place of the line the previous sendLatest queued, when
  // the client has not taken that one yet.
  void sendLatest(std::string line);
  // False once a write failed or the client was dropped.
  bool writable() const;

 private:
  void queue(std::string line, bool replaceable);
  bool fallenBehindLocked(Clock::time_point now) const;
  void dropClientLocked();
  void sendQueued();

  http::ResponseWriter& writer_;
  const std::optional<ClientLimits> limits_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;   // a line waits, or the sender should end
  std::condition_variable drained_;  // nothing waits any more, or the writing ended
  std::deque<std::string> lines_;    // not yet taken by the sender
  bool lastReplaceable_ = false;     // lines_.back() came from sendLatest
  size_t pendingLines_ = 0;          // queued or being written
  size_t pendingBytes_ = 0;
  Clock::time_point lastProgress_;   // the client took a line, or lines began to wait
  bool closing_ = false;
  bool writable_ = true;
  std::thread sender_;
};

}  // namespace velmo::server
