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
// Threads: any thread may call send(), sendLatest() and writable() (an
// answer's request thread, a download's range threads under their progress
// lock); the sender thread, started by the constructor, is the only one that
// writes to the ResponseWriter while the LineSender lives; the destructor runs
// on the owner's thread and joins the sender.
//
// Lock: mutex_ guards the queue and its counts (lines_ to writable_ below).
// It is never held while a line is written: the sender takes the waiting
// lines out under the lock and writes them without it. The one call on the
// writer made under it is abandon(), which only shuts the socket down; so a
// producer never waits for the client.
//
// End: there is no Context of its own. The writing ends with the first write
// that fails (the client went away, or the server was forced down and closed
// the connection, which also ends the request's Context) or, with limits,
// when the client is dropped. The destructor returns once every line has been
// sent or the writing has ended. What bounds that wait: with limits, the
// stall limit counted from the client's last progress, after which the client
// is dropped; without limits, nothing but the client or the connection: it
// waits as long as a client that stays connected takes the last lines, and
// the server's forced shutdown ends it.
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

namespace velmo::http {

struct ClientLimits {
  size_t maxQueuedBytes;
  std::chrono::milliseconds stallLimit;
};

class LineSender {
 public:
  using Clock = std::chrono::steady_clock;

  LineSender(ResponseWriter& writer, std::optional<ClientLimits> limits);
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

  ResponseWriter& writer_;
  const std::optional<ClientLimits> limits_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;   // a line waits, or the sender should end
  std::condition_variable drained_;  // nothing waits any more, or the writing ended
  std::deque<std::string> lines_;    // guarded by mutex_; not yet taken by the sender
  bool lastReplaceable_ = false;     // guarded by mutex_; lines_.back() came from sendLatest
  size_t pendingLines_ = 0;          // guarded by mutex_; queued or being written
  size_t pendingBytes_ = 0;          // guarded by mutex_
  Clock::time_point lastProgress_;   // guarded by mutex_; the client took a line, or lines began to wait
  bool closing_ = false;             // guarded by mutex_; the destructor has begun
  bool writable_ = true;             // guarded by mutex_
  std::thread sender_;               // runs sendQueued(); joined by the destructor
};

}  // namespace velmo::http
