// The running answer streams, one per chat at most. A newer answer in a chat
// cancels the older one; the stop endpoint cancels the current one.
//
// Locking: mu_ guards only the map. Cancel functions are always called after
// it is released, because cancelling may run callbacks (the engine's request
// teardown) that must not wait behind, or re-enter, the registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmo::answers {

struct StreamTask {
  std::function<void()> cancel;  // cancels the stream's context; safe to call more than once
};

class StreamRegistry {
 public:
  // Makes `cancel` the chat's running stream and cancels the one it replaces.
  std::shared_ptr<StreamTask> registerStream(const std::string& chatId, std::function<void()> cancel);
  // Removes the entry if it is still `task` (a newer stream's entry stays),
  // then calls `task`'s cancel to release its context.
  void clearStream(const std::string& chatId, const std::shared_ptr<StreamTask>& task);
  // Cancels the chat's running stream; false when there is none. The entry
  // stays until that stream clears it.
  bool cancelStream(const std::string& chatId);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StreamTask>> streams_;  // guarded by mu_
};

}  // namespace velmo::answers
