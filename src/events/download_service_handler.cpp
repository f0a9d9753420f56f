#include "events/download_service_handler.h"

#include "base/log.h"

namespace strandway {

Status DownloadServiceHandler::AddTasks(const std::vector<std::string>& uuids) {
  log::Line("AddTasks invoked:", uuids);
  return Status();
}

Status DownloadServiceHandler::StartTasks(const std::vector<std::string>& uuids) {
  log::Line("StartTasks invoked:", uuids);
  return Status();
}

Status DownloadServiceHandler::PauseTasks(const std::vector<std::string>& uuids) {
  log::Line("PauseTasks invoked:", uuids);
  return Status();
}

}  // namespace strandway
