#include "base/task_group.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace strandway {

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // It has marked itself done as its last step: the join waits only for
    // the thread to return.
    it->thread.join();
    it = tasks_.erase(it);
  }
}

bool TaskGroup::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  ReapLocked();
  Task& slot = tasks_.emplace_back();
  try {
    slot.thread = std::thread([this, &slot, task = std::move(task)]() mutable {
      try {
        task();
      } catch (const std::exception& e) {
        log::Line("Task failed:", e.what());
      } catch (...) {
        log::Line("Task failed");
      }
      // What the task holds is let go before it counts as ended.
      task = nullptr;
      std::lock_guard done(mu_);
      slot.done = true;
      changed_.notify_all();
    });
  } catch (const std::exception& e) {
    log::Line("Task not started:", e.what());
    tasks_.pop_back();
    return false;
  }
  return true;
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  bool idle = changed_.wait_for(lock, bound, [&] {
    for (const Task& task : tasks_) {
      if (!task.done) return false;
    }
    return true;
  });
  if (idle) ReapLocked();
  return idle;
}

}  // namespace strandway
