#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "ReportService.h"
#include "base/channel.h"
#include "base/event.h"
#include "base/status.h"
#include "utils/handler_failure.h"

namespace strandway {

// How many reports wait for the forwarding task. A report call that finds
// the queue full waits until the task has taken a report: a streamer that
// reports faster than the task hands its reports on is slowed down, and no
// report is dropped. The task never waits for a front end: the client
// manager queues each batch for every front end's own sender. The task
// forwards what has queued up together, at most kReportBatch at a time, so
// that front ends are written to once per batch rather than once per report.
inline constexpr size_t kReportQueueCapacity = 1024;
inline constexpr size_t kReportBatch = 256;
// How long the task waits, once, for more reports to join a batch that
// found more than one waiting.
inline constexpr std::chrono::microseconds kReportGather{500};
// The "error" entry of a record whose failure was reported without a text.
inline constexpr char kReportedErrorText[] = "video download failed!";
// The longest "error" entry a reported text gives, in bytes.
inline constexpr size_t kMaxReportedErrorBytes = 1000;

// Serves the engine's "ReportService", through which its own streamers report
// on their downloads. Every report is logged; lengths, durations, statuses and
// errors are stored in the record, and statuses, progress, bytes read and time
// stamps are forwarded to every registered front end.
//
// Stored changes are fetch-change-save steps of the media library
// (MediaDatabase::UpdateMedia), so reports about one record that arrive at
// the same time never lose each other's field. An item stored as PENDING or
// FINISHED keeps its status whatever is reported: the scheduler's queueing
// and a finished download are not undone by a streamer's late report.
//
// A record is never stored as ERRORS without its reason, the ExtendInfo entry
// "error". A streamer that fails reports the reason (ReportError, which
// stores ERRORS with it) before the ERRORS status (which the front ends
// hear, and which then changes nothing more): the library publishes the
// failure once, with its reason.
//
// Forwarding goes through a bounded queue to one task, which hands the
// reports to the client manager in batches of what has queued up, in the
// order they were queued. The task starts with the handler and ends when it
// goes.
// Called concurrently from every RPC connection's task.
class ReportHandler : public rpc::ReportServiceIf {
 public:
  // Starts the forwarding task.
  ReportHandler();
  // Ends the forwarding task once the batch it is forwarding is out; reports
  // still waiting are dropped.
  ~ReportHandler() override;
  ReportHandler(const ReportHandler&) = delete;
  ReportHandler& operator=(const ReportHandler&) = delete;

  // Queues the status for the front ends, then stores it in the item or list,
  // unless the item is PENDING or FINISHED. ERRORS is stored with the reason
  // kReportedErrorText, and not at all on a record that is ERRORS already
  // (an error report has stored it with its reason). Fails when the record
  // cannot be read or saved; the front ends have the report by then.
  Status ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status);
  // Store the item's length or duration. Fail, changing nothing, for a list or
  // a record the library does not hold.
  Status ReportLength(const std::string& uuid, int64_t length);
  Status ReportDuration(const std::string& uuid, double duration);
  // Queue the report for the front ends; the record is not read. Never fail.
  Status ReportProgress(const std::string& uuid, double progress);
  Status ReportBytesRead(const std::string& uuid, int64_t bytes);
  Status ReportTimeStamp(const std::string& uuid, double timestamp);
  // Marks the record ERRORS with the reported text as its "error" entry, on
  // one line, without control characters and cut to kMaxReportedErrorBytes
  // (kReportedErrorText when nothing is left of it); PENDING and FINISHED
  // items stay as they are. Nothing is forwarded: the front ends learn of the
  // error from the saved record. Fails when the record cannot be read, and
  // when a list cannot be saved.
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

 private:
  // Waits for room in the queue; the report is dropped once the handler goes.
  void Queue(std::string_view event, const std::string& uuid, ReportValue value);
  // The forwarding task's body.
  void handleReport();

  Channel<ReportEvent> reportQueue{kReportQueueCapacity};
  std::thread reportTask_;  // started last, joined by the destructor
};

}  // namespace strandway
