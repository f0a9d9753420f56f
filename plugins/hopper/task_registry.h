#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "hopper/hopper_task.h"
#include "hopper/task_description.h"

namespace strandway::hopper {

// The plug-in's tasks by identifier, behind its four exports. Every
// operation returns at once; the downloads run on the tasks' own threads.
// Thread-safe.
class TaskRegistry {
 public:
  // Keeps the description for the next Start of its identifier. A text that
  // cannot be read is refused; when it names its identifier, the download is
  // reported failed with the reason.
  Status Add(std::string_view json);
  // Starts the download added last under `uuid`; a task of it still running
  // is stopped first. Nothing happens for an identifier never added, or
  // after StopAll.
  Status Start(const std::string& uuid);
  // Pauses the download `uuid`: its transfers end, complete segments stay;
  // a live recording is joined into its file.
  void Stop(const std::string& uuid);
  // Stops every task, as the engine stops, and waits until their threads
  // have ended. Later starts are refused.
  void StopAll();

 private:
  // Joins and forgets the tasks that have ended. REQUIRES: mu_ held.
  void ReapLocked();

  std::mutex mu_;
  std::map<std::string, TaskDescription> added_;                // guarded by mu_
  std::map<std::string, std::shared_ptr<HopperTask>> running_;  // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
};

// The plug-in's one registry, made on first use and never destroyed.
TaskRegistry& GetTaskRegistry();

}  // namespace strandway::hopper
