/*
 * Tracks one current task per chat and tells tasks apart by pointer: registerStream hands out the
 * pointer that clearStream compares, so a finished stream cannot remove its successor.
 */
#include "answers/stream_registry.h"

#include <utility>

namespace velmo::answers {

std::shared_ptr<StreamTask> StreamRegistry::registerStream(const std::string& chatId,
                                                           std::function<void()> cancel) {
  auto task = std::make_shared<StreamTask>(StreamTask{std::move(cancel)});
  std::shared_ptr<StreamTask> replaced;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<StreamTask>& slot = streams_[chatId];
    // For a chat without an entry, operator[] has just made a null slot, so replaced is null.
    replaced = std::exchange(slot, task);
  }
  if (replaced && replaced->cancel) replaced->cancel();
  return task;
}

void StreamRegistry::clearStream(const std::string& chatId, const std::shared_ptr<StreamTask>& task) {
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(chatId);
    if (it != streams_.end() && it->second == task) streams_.erase(it);
  }
  if (task && task->cancel) task->cancel();
}

bool StreamRegistry::cancelStream(const std::string& chatId) {
  std::shared_ptr<StreamTask> task;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(chatId);
    if (it == streams_.end()) return false;
    // This copy keeps the task alive if clearStream erases the entry meanwhile.
    task = it->second;
  }
  if (task->cancel) task->cancel();
  return true;
}

}  // namespace velmo::answers
