#pragma once

#include <string>
#include <vector>

#include "DownloadService.h"
#include "base/status.h"
#include "utils/handler_failure.h"

namespace strandway {

// Serves "DownloadService": queueing, starting and pausing downloads.
// Stateless; called concurrently from every RPC connection's task.
class DownloadServiceHandler : public rpc::DownloadServiceIf {
 public:
  Status AddTasks(const std::vector<std::string>& uuids);
  Status StartTasks(const std::vector<std::string>& uuids);
  Status PauseTasks(const std::vector<std::string>& uuids);

  void add_tasks(const std::vector<std::string>& uuids) override { RaiseOnError(AddTasks(uuids)); }
  void start_tasks(const std::vector<std::string>& uuids) override {
    RaiseOnError(StartTasks(uuids));
  }
  void pause_tasks(const std::vector<std::string>& uuids) override {
    RaiseOnError(PauseTasks(uuids));
  }
};

}  // namespace strandway
