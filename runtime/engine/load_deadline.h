// When the engine's loading is given up. A load may take long for good
// reasons: a large model read from a slow disk, or a graphics driver
// compiling its shaders on the first start. So the wait is counted from the
// last sign of progress, the engine's log growing, rather than from the
// start; a ceiling bounds an engine that keeps writing but never gets ready.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmo::engine {

class LoadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `logSize`: the log's length when the engine started (earlier engines'
  // output stays in it).
  LoadDeadline(Clock::time_point start, int64_t logSize, std::chrono::milliseconds quiet,
               std::chrono::milliseconds ceiling)
      : lastProgress_(start), end_(start + ceiling), quiet_(quiet), logSize_(logSize) {}

  // The engine's log is `logSize` bytes long at `now`; growth is progress.
  void noteLogSize(int64_t logSize, Clock::time_point now) {
    if (logSize > logSize_) lastProgress_ = now;
    logSize_ = logSize;
  }

  bool passed(Clock::time_point now) const { return now >= end_ || now >= lastProgress_ + quiet_; }

 private:
  Clock::time_point lastProgress_;
  const Clock::time_point end_;
  const std::chrono::milliseconds quiet_;
  int64_t logSize_;
};

}  // namespace velmo::engine
