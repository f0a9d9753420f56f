#include "events/report_handler.h"

#include "base/log.h"
#include "models/rpc_text.h"

namespace strandway {

Status ReportHandler::ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status) {
  log::Line("ReportStatus invoked:", uuid, status);
  return Status();
}

Status ReportHandler::ReportProgress(const std::string& uuid, double progress) {
  log::Line("ReportProgress invoked:", uuid, progress);
  return Status();
}

Status ReportHandler::ReportLength(const std::string& uuid, int64_t length) {
  log::Line("ReportLength invoked:", uuid, length);
  return Status();
}

Status ReportHandler::ReportDuration(const std::string& uuid, double duration) {
  log::Line("ReportDuration invoked:", uuid, duration);
  return Status();
}

Status ReportHandler::ReportBytesRead(const std::string& uuid, int64_t bytes) {
  log::Line("ReportBytesRead invoked:", uuid, bytes);
  return Status();
}

Status ReportHandler::ReportTimeStamp(const std::string& uuid, double timestamp) {
  log::Line("ReportTimeStamp invoked:", uuid, timestamp);
  return Status();
}

Status ReportHandler::ReportError(const std::string& uuid, const std::string& error) {
  log::Line("ReportError invoked:", uuid, error);
  return Status();
}

}  // namespace strandway
