/*
 * Logs each request and passes its identifiers to the shared stream scheduler, in the order given.
 * No result is taken from the scheduler, so success means the request was handed over, not that a
 * download ran.
 */
#include "events/download_service_handler.h"

#include "base/log.h"
#include "operations/stream_scheduler.h"

namespace strandway {

Status DownloadServiceHandler::AddTasks(const std::vector<std::string>& uuids) {
  log::Line("AddTasks() called with id: ", uuids);
  GetStreamScheduler().AddTasks(uuids);
  return Status();
}

Status DownloadServiceHandler::StartTasks(const std::vector<std::string>& uuids) {
  log::Line("StartTasks() called with id: ", uuids);
  GetStreamScheduler().StartTasks(uuids);
  return Status();
}

Status DownloadServiceHandler::PauseTasks(const std::vector<std::string>& uuids) {
  log::Line("PauseTasks() called with id: ", uuids);
  GetStreamScheduler().PauseTasks(uuids);
  return Status();
}

}  // namespace strandway
