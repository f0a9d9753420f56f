#pragma once

#include <cstdint>
#include <string>

#include "ReportService.h"
#include "base/status.h"
#include "utils/handler_failure.h"

namespace strandway {

// Serves the engine's "ReportService", through which its own streamers report
// download progress. Called concurrently from every RPC connection's task.
class ReportHandler : public rpc::ReportServiceIf {
 public:
  Status ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status);
  Status ReportProgress(const std::string& uuid, double progress);
  Status ReportLength(const std::string& uuid, int64_t length);
  Status ReportDuration(const std::string& uuid, double duration);
  Status ReportBytesRead(const std::string& uuid, int64_t bytes);
  Status ReportTimeStamp(const std::string& uuid, double timestamp);
  Status ReportError(const std::string& uuid, const std::string& error);

  void report_status(const std::string& uuid, rpc::DownloaderStatus::type status) override {
    RaiseOnError(ReportStatus(uuid, status));
  }
  void report_progress(const std::string& uuid, double progress) override {
    RaiseOnError(ReportProgress(uuid, progress));
  }
  void report_length(const std::string& uuid, int64_t length) override {
    RaiseOnError(ReportLength(uuid, length));
  }
  void report_duration(const std::string& uuid, double duration) override {
    RaiseOnError(ReportDuration(uuid, duration));
  }
  void report_bytesRead(const std::string& uuid, int64_t bytes) override {
    RaiseOnError(ReportBytesRead(uuid, bytes));
  }
  void report_timeStamp(const std::string& uuid, double timestamp) override {
    RaiseOnError(ReportTimeStamp(uuid, timestamp));
  }
  void report_error(const std::string& uuid, const std::string& error) override {
    RaiseOnError(ReportError(uuid, error));
  }
};

}  // namespace strandway
