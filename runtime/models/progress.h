// Download progress as the model endpoints report it.
#pragma once

#include <cstdint>
#include <functional>

namespace velmo::models {

struct Progress {
  int64_t completed = 0;  // bytes done
  int64_t total = 0;      // bytes in all
};

// Never called twice at the same time, but possibly from download threads.
using ProgressCallback = std::function<void(Progress)>;

}  // namespace velmo::models
