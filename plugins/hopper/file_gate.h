#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/status.h"

namespace strandway::hopper {

// Which files of a download are complete, for a join that reads them while
// the rest are still being fetched: the join waits for each file before it
// opens it. The fetch marks files complete as they arrive and closes the gate
// when it ends: with success, after which no wait blocks; or with its error,
// which every wait, now and later, returns for a file not yet complete.
// Safe to use from any thread.
class FileGate {
 public:
  // `path` is complete and may be read.
  void MarkComplete(const std::string& path);
  // No file is marked complete any more: waits end with `outcome` (success:
  // every file is there).
  void Close(Status outcome);
  // Blocks until `path` is complete, or the gate is closed.
  Status Wait(const std::string& path);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_set<std::string> complete_;
  std::optional<Status> outcome_;  // once closed
};

}  // namespace strandway::hopper
