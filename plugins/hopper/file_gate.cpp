/*
 * Keeps the finished paths and the closing outcome under one mutex, and wakes every waiter on a
 * change, as each may wait for another path. A complete file wins over a closing error, and only
 * the first Close counts.
 */
#include "hopper/file_gate.h"

#include <utility>

namespace strandway::hopper {

void FileGate::MarkComplete(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    complete_.insert(path);
  }
  changed_.notify_all();
}

void FileGate::Close(Status outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!outcome_) outcome_ = std::move(outcome);
  }
  changed_.notify_all();
}

Status FileGate::Wait(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return outcome_.has_value() || complete_.count(path) > 0; });
  if (complete_.count(path) > 0) return Status();
  return *outcome_;
}

}  // namespace strandway::hopper
