/*
 * Keeps task descriptions and started tasks in two maps under one mutex. Add only stores a
 * description, and Start builds a task from it, so Add has to come first; the description stays
 * for further starts. Stop and StopAll take the tasks out under the lock but call into them after
 * releasing it, so a slow task does not hold up the other operations.
 */
#include "hopper/task_registry.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/log.h"
#include "base/timings.h"
#include "operations/streamer/report_client.h"

namespace strandway::hopper {

Status TaskRegistry::Add(std::string_view json) {
  Result<TaskDescription> description = ParseTaskDescription(json);
  if (!description.ok()) {
    const std::string reason =
        "the segmented stream's task cannot be read: " + description.status().message();
    log::Line(reason);
    // Parsed again because the failed result carries no uuid, and the failure can only be reported
    // against a download with one.
    nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_object() && object.contains("uuid") && object["uuid"].is_string()) {
      const std::string uuid = object["uuid"].get<std::string>();
      ReportClient& reports = GetReportClient();
      reports.Put(ReportEvent{std::string(events::kReportError), uuid, reason});
      reports.ReportStatus(uuid, rpc::DownloaderStatus::ERRORS);
    }
    return description.status();
  }
  std::lock_guard lock(mu_);
  const std::string uuid = description.value().uuid;
  added_.insert_or_assign(uuid, std::move(description).value());
  return Status();
}

Status TaskRegistry::Start(const std::string& uuid) {
  std::lock_guard lock(mu_);
  if (closed_) return Status::Error("the plug-in is stopping");
  // Comes before the lookup below, so that a task already ended is not handed on as the previous
  // one.
  ReapLocked();
  auto added = added_.find(uuid);
  if (added == added_.end()) return Status::Error("no task was added for " + uuid);
  std::shared_ptr<HopperTask> previous;
  if (auto running = running_.find(uuid); running != running_.end()) {
    previous = std::move(running->second);
  }
  auto task = std::make_shared<HopperTask>(added->second, std::move(previous));
  task->Begin();
  running_.insert_or_assign(uuid, std::move(task));
  return Status();
}

void TaskRegistry::Stop(const std::string& uuid) {
  // This shared pointer keeps the task alive if a Start on another thread drops it from the map
  // meanwhile.
  std::shared_ptr<HopperTask> task;
  {
    std::lock_guard lock(mu_);
    if (auto running = running_.find(uuid); running != running_.end()) task = running->second;
  }
  if (task) task->Stop(HopperTask::StopKind::kPause);
}

void TaskRegistry::StopAll() {
  std::map<std::string, std::shared_ptr<HopperTask>> tasks;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap: a concurrent Start either has its task in the swapped
    // map or is refused.
    closed_ = true;
    tasks.swap(running_);
  }
  // All tasks are told to stop before the first is waited for, so they wind down side by side.
  for (auto& [uuid, task] : tasks) task->Stop(HopperTask::StopKind::kShutdown);
  for (auto& [uuid, task] : tasks) task->Join();
}

void TaskRegistry::ReapLocked() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second->Finished()) {
      it->second->Join();  // the thread has ended: this does not wait
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

TaskRegistry& GetTaskRegistry() {
  static auto* registry = [] {
    // The engine's timings, when its environment names other ones (tests).
    if (const char* text = std::getenv(kTimingsVariable)) {
      Result<Timings> timings = ParseTimings(text, GetTimings());
      if (timings.ok()) SetTimings(timings.value());
    }
    return new TaskRegistry();
  }();
  return *registry;
}

}  // namespace strandway::hopper
