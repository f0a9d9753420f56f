#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace strandway {

// Short-lived tasks, each on a thread of its own, owned by the group: the
// thread of a finished task is joined when the next task is run, and the
// group's destructor waits for every task. A task's exceptions are caught
// and logged; none leaves its thread. Thread-safe; not copyable.
class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits until every task has ended.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread and returns at once. False, without running
  // it, when no thread can be started.
  bool Run(std::function<void()> task);
  // Waits until every task run so far has ended; false when `bound` passes
  // first.
  bool WaitIdle(std::chrono::milliseconds bound);

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  // Joins the threads of finished tasks. REQUIRES: mu_ held.
  void ReapLocked();

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace strandway
