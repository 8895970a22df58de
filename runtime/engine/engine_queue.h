// The one line in which everything that uses the engine waits: answers,
// and saving or restoring the engine's prompt state. The engine keeps one
// chat's prompt at a time (one slot), so work of two chats must never
// overlap: a question for another chat would push the first chat's prompt
// out mid-answer, and a save would record a mixture.
//
// Turns are given in the order they were asked for. A waiting caller whose
// context ends leaves the line at once. Upkeep (saving a prompt state while
// the engine is idle) takes a turn only when nobody holds or waits for one.
//
// Locking: mu_ guards the line; the caller's callbacks are never run under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmo::engine {

class EngineQueue {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // The caller had to wait behind others.
    bool waited() const { return waited_; }

   private:
    friend class EngineQueue;
    Turn(EngineQueue* queue, bool waited) : queue_(queue), waited_(waited) {}
    EngineQueue* queue_;
    bool waited_;
  };

  // Waits for a turn to answer in `chatId`. When another chat's answer holds
  // or awaits the engine, `onQueued` runs once before the wait. Fails with
  // the context's error when `ctx` ends first.
  base::Result<Turn> take(const base::Context& ctx, const std::string& chatId,
                          const std::function<void()>& onQueued = {});
  // A turn for upkeep, only when nobody holds or waits for one.
  std::optional<Turn> takeIfIdle();
  // Nobody has held a turn since this moment (nullopt while someone holds or
  // waits for one).
  std::optional<std::chrono::steady_clock::time_point> idleSince() const;
  // How many wait for a turn now.
  size_t waiting() const;

 private:
  struct Ticket {
    uint64_t number;
    std::string chatId;  // "" for upkeep
  };
  void release();

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Ticket> waiting_;            // guarded by mu_, in arrival order
  std::optional<Ticket> holder_;          // guarded by mu_
  uint64_t nextNumber_ = 0;               // guarded by mu_
  std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::now();  // guarded by mu_
};

}  // namespace velmo::engine
