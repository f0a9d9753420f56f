#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "base/event.h"
#include "base/status.h"
#include "operations/streamer/stream_reports.h"
#include "strandway_types.h"

namespace apache::thrift::protocol {
class TProtocol;
}
namespace apache::thrift::transport {
class TMemoryBuffer;
class TSocket;
}  // namespace apache::thrift::transport

namespace strandway {

// How long one attempt to connect may take: a server that is missing, or
// that swallows connection attempts, costs one short wait, not a hung
// streamer.
inline constexpr std::chrono::milliseconds kReportConnectTimeout = std::chrono::seconds(1);
// How long one report may take to be written. A server that stopped reading
// would otherwise hold the sender, and behind it every streamer, for ever.
inline constexpr std::chrono::milliseconds kReportWriteTimeout = std::chrono::seconds(5);
// Reports waiting for the sender: one. A streamer that finds the slot taken
// waits until the sender has taken the report before it.
inline constexpr size_t kReportClientQueueCapacity = 1;

// The streamers' connection to a ReportService, normally the engine's own on
// 127.0.0.1:52138, through which they report length, duration, bytes read,
// time stamps, progress, status and errors of their downloads. The engine's
// report intake then stores and forwards them.
//
// Reports are queued (one slot) and written by one sender task, so a
// transfer loop never writes to the socket itself; reports from one caller
// arrive in the order they were made. Every call is one-way: nothing is read.
// Bytes-read and time-stamp reports of one record share one throttle: after
// one of them is queued, both kinds are dropped for GetTimings()
// .report_throttle (read when the client is made). Reports that cannot be
// written are lost, never retried.
//
// The connection is made by Open. The server never answers a report, so a
// connection that has something to read has been closed by it (the engine
// closes a connection after a report it refuses, such as one about a record
// it does not hold): such a connection, and one whose write failed, is
// connected again once before the next report, and if that fails reports
// are lost until Open succeeds. A connection that never came up is only
// tried by Open. Thread-safe.
class ReportClient : public StreamReports {
 public:
  // A client of the engine's own ReportService.
  ReportClient();
  // A client of the ReportService at `host`:`port`. Not connected yet; starts
  // the sender task.
  ReportClient(std::string host, int port);
  // Ends the sender once the report it is writing is out, drops the waiting
  // report and closes the connection.
  ~ReportClient() override;
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Connects unless connected, within kReportConnectTimeout. A failure logs
  // "Failed to open report client of streamer" in red. True when connected.
  bool Open();
  bool IsOpen() const;

  // Throttled per record; a count of 0 is never queued.
  Status ReportBytesRead(const std::string& uuid, int64_t bytes) override;
  // Throttled per record, with bytes read.
  Status ReportTimeStamp(const std::string& uuid, double timestamp);
  Status ReportLength(const std::string& uuid, int64_t length);
  Status ReportDuration(const std::string& uuid, double duration);
  // A progress of exactly 0 is never queued.
  Status ReportProgress(const std::string& uuid, double progress);
  Status ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status);
  // The queueing operations above wait for room in the queue and never fail.

  // Writes the error report on the caller's task, in turn with the sender;
  // returns the write's error. Reports queued before it may follow it; a
  // caller that needs its order queues "report.event.error" instead (Put).
  Status ReportError(const std::string& uuid, const std::string& error);

  // Queues a report as it is, without the throttle and the filters, waiting
  // for room. Reports of "report.event.bytesread", "timestamp", "length",
  // "duration", "progress", "status" and "error" (its text) are sent; any
  // other name, or a value of another kind than the name fixes, is dropped by
  // the sender. False once the client is going.
  bool Put(ReportEvent report) override;

 private:
  using Clock = std::chrono::steady_clock;

  // True when a throttled report of `uuid` was queued less than the throttle
  // ago (or, the clock being steady, never in the future). REQUIRES: span_mu_
  // held.
  bool isInSpan(const std::string& uuid, Clock::time_point now) const;
  Status Throttled(std::string_view event, const std::string& uuid, ReportValue value);
  Status Queue(std::string_view event, const std::string& uuid, ReportValue value);

  // The sender task's body.
  void handleReport();
  // Writes one queued report.
  Status Send(const ReportEvent& report);
  // Writes one call of the ReportService with the argument record `args`.
  template <class Args>
  Status Call(const char* method, const Args& args);

  // The connection steps; REQUIRES: conn_mu_ held.
  void ForgetClosedLocked();
  bool ConnectLocked();
  void CloseLocked();
  Status WriteLocked();

  const std::string host_;
  const int port_;
  const Clock::duration throttle_;

  std::mutex span_mu_;
  std::unordered_map<std::string, Clock::time_point> lastReport;  // guarded by span_mu_

  // Serialises every use of the connection: the sender's calls, ReportError
  // and Open.
  mutable std::mutex conn_mu_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;  // guarded by conn_mu_
  // Each call is put together here and written to the socket whole.
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer_;  // guarded by conn_mu_
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;     // guarded by conn_mu_
  int32_t seq_id_ = 0;                                                // guarded by conn_mu_
  // The connection was up and has broken since: the next call connects again.
  bool broken_ = false;  // guarded by conn_mu_

  Channel<ReportEvent> reportQueue{kReportClientQueueCapacity};
  std::thread sender_;  // started last, joined by the destructor
};

// The process's one client of the engine's own ReportService, made on first
// use and never destroyed. Every call makes sure it is connected (Open) and
// returns it whether or not it is.
ReportClient& GetReportClient();

}  // namespace strandway
