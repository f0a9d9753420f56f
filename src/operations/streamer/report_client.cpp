/*
 * Turns download reports into one-way Thrift calls on one shared connection. A report passes its
 * filter or throttle, waits in the queue and is taken by the sender thread, where Send picks the
 * argument record for its name and Call writes it; ReportError goes straight to Call on the
 * caller's thread. Call puts the whole message together in memory before the socket sees a byte,
 * so a failure up to that point leaves the connection usable. The throttle times and the
 * connection have a mutex each, and the two are never held together. The flag broken_ separates a
 * connection that was lost, which Call may reconnect, from one that never came up, which waits for
 * Open.
 */
#include "operations/streamer/report_client.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "ReportService.h"
#include "base/log.h"
#include "base/timings.h"
#include "events/thrift_server.h"
#include "utils/platform/platform.h"

namespace strandway {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using std::chrono::milliseconds;

// The lower bound of 1 matters because a socket time-out of 0 means no time-out at all. The upper
// bound, 1 << 30, keeps the cast to int in range.
int Millis(milliseconds duration) {
  return static_cast<int>(std::clamp<milliseconds::rep>(duration.count(), 1, 1 << 30));
}

// The next sequence id: the counter wraps around at the end of its range.
int32_t NextSeqId(int32_t seq_id) {
  // Added as unsigned, since signed overflow is undefined: 2147483647 is followed by -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(seq_id) + 1u);
}

}  // namespace

ReportClient::ReportClient() : ReportClient(kRpcHost, kRpcPort) {}

ReportClient::ReportClient(std::string host, int port)
    : host_(std::move(host)),
      port_(port),
      throttle_(GetTimings().report_throttle),
      socket_(std::make_shared<TSocket>(host_, port_)),
      buffer_(std::make_shared<TMemoryBuffer>()) {
  socket_->setConnTimeout(Millis(kReportConnectTimeout));
  socket_->setSendTimeout(Millis(kReportWriteTimeout));
  // With linger on and a zero time-out, closing sends a reset and the
  // server loses reports written just before.
  socket_->setLinger(false, 0);
  // The protocol writes to the memory buffer, not to the socket; WriteLocked moves the bytes on.
  auto binary = std::make_shared<TBinaryProtocol>(buffer_, 0, 0, /*strict_read=*/false,
                                                  /*strict_write=*/true);
  // Puts the service name before each method name, so that "report_length" travels as
  // "ReportService:report_length" and a multiplexed server can route it.
  protocol_ = std::make_shared<TMultiplexedProtocol>(binary, "ReportService");
  // Must stay last: the thread uses the queue, the socket and the protocol at once.
  sender_ = std::thread(&ReportClient::handleReport, this);
}

ReportClient::~ReportClient() {
  // The queue is closed first, as the sender's loop ends only when Receive comes back empty. The
  // join has to come before conn_mu_ is taken: the sender may need that mutex to finish its
  // report, and holding it here would deadlock.
  reportQueue.Close();
  sender_.join();
  std::lock_guard lock(conn_mu_);
  CloseLocked();
}

bool ReportClient::Open() {
  std::lock_guard lock(conn_mu_);
  ForgetClosedLocked();
  if (socket_->isOpen()) return true;
  // Cleared before the attempt, so that after a failed one Call reports "not connected" at once
  // and does not try again by itself.
  broken_ = false;
  return ConnectLocked();
}

bool ReportClient::IsOpen() const {
  std::lock_guard lock(conn_mu_);
  // Tells the socket's own state only: a connection the server has closed still counts as open
  // until ForgetClosedLocked notices.
  return socket_->isOpen();
}

Status ReportClient::ReportBytesRead(const std::string& uuid, int64_t bytes) {
  // Dropped before the throttle looks: a count of 0 leaves no trace.
  if (bytes == 0) return Status();
  return Throttled(events::kReportBytesRead, uuid, bytes);
}

Status ReportClient::ReportTimeStamp(const std::string& uuid, double timestamp) {
  return Throttled(events::kReportTimeStamp, uuid, timestamp);
}

Status ReportClient::ReportLength(const std::string& uuid, int64_t length) {
  return Queue(events::kReportLength, uuid, length);
}

Status ReportClient::ReportDuration(const std::string& uuid, double duration) {
  return Queue(events::kReportDuration, uuid, duration);
}

Status ReportClient::ReportProgress(const std::string& uuid, double progress) {
  if (progress == 0) return Status();
  return Queue(events::kReportProgress, uuid, progress);
}

Status ReportClient::ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status) {
  return Queue(events::kReportStatus, uuid, status);
}

Status ReportClient::ReportError(const std::string& uuid, const std::string& error) {
  rpc::ReportService_report_error_pargs args;
  args.uuid = &uuid;
  args.error = &error;
  return Call("report_error", args);
}

bool ReportClient::Put(ReportEvent report) { return reportQueue.Send(std::move(report)); }

bool ReportClient::isInSpan(const std::string& uuid, Clock::time_point now) const {
  auto last = lastReport.find(uuid);
  // A record without an entry passes. The comparison is strict: with a throttle of 200 ms, a
  // report 199 ms after the last is dropped and one at 200 ms passes.
  return last != lastReport.end() && now - last->second < throttle_;
}

Status ReportClient::Throttled(std::string_view event, const std::string& uuid, ReportValue value) {
  {
    // The span test and the update are one step, so two streamers cannot
    // both pass for one record.
    std::lock_guard lock(span_mu_);
    const Clock::time_point now = Clock::now();
    if (isInSpan(uuid, now)) return Status();
    lastReport[uuid] = now;
  }
  // Queued after span_mu_ is released, because Put may wait for room and would otherwise hold up
  // the throttle test of every other record.
  return Queue(event, uuid, std::move(value));
}

Status ReportClient::Queue(std::string_view event, const std::string& uuid, ReportValue value) {
  Put(ReportEvent{std::string(event), uuid, std::move(value)});
  return Status();
}

void ReportClient::handleReport() {
  // A report that cannot be written is lost: the sender goes on with the next.
  while (std::optional<ReportEvent> report = reportQueue.Receive()) Send(*report);
}

Status ReportClient::Send(const ReportEvent& report) {
  const std::string_view name = report.Event;
  const std::string& uuid = report.Uuid;
  // A report is sent only when the value's type also fits the name; a length carrying a double,
  // for example, falls through to the error at the end.
  if (name == events::kReportBytesRead) {
    if (const auto* bytes = std::get_if<int64_t>(&report.Value)) {
      rpc::ReportService_report_bytesRead_pargs args;
      args.uuid = &uuid;
      args.bytes = bytes;
      return Call("report_bytesRead", args);
    }
  } else if (name == events::kReportTimeStamp) {
    if (const auto* timestamp = std::get_if<double>(&report.Value)) {
      rpc::ReportService_report_timeStamp_pargs args;
      args.uuid = &uuid;
      args.timestamp = timestamp;
      return Call("report_timeStamp", args);
    }
  } else if (name == events::kReportLength) {
    if (const auto* length = std::get_if<int64_t>(&report.Value)) {
      rpc::ReportService_report_length_pargs args;
      args.uuid = &uuid;
      args.length = length;
      return Call("report_length", args);
    }
  } else if (name == events::kReportDuration) {
    if (const auto* duration = std::get_if<double>(&report.Value)) {
      rpc::ReportService_report_duration_pargs args;
      args.uuid = &uuid;
      args.duration = duration;
      return Call("report_duration", args);
    }
  } else if (name == events::kReportProgress) {
    if (const auto* progress = std::get_if<double>(&report.Value)) {
      rpc::ReportService_report_progress_pargs args;
      args.uuid = &uuid;
      args.progress = progress;
      return Call("report_progress", args);
    }
  } else if (name == events::kReportStatus) {
    if (const auto* status = std::get_if<rpc::DownloaderStatus::type>(&report.Value)) {
      rpc::ReportService_report_status_pargs args;
      args.uuid = &uuid;
      args.status = status;
      return Call("report_status", args);
    }
  } else if (name == events::kReportError) {
    if (const auto* error = std::get_if<std::string>(&report.Value)) {
      rpc::ReportService_report_error_pargs args;
      args.uuid = &uuid;
      args.error = error;
      return Call("report_error", args);
    }
  }
  return Status::Error("Report " + report.Event + " of " + uuid + " not sent: unknown kind");
}

template <class Args>
Status ReportClient::Call(const char* method, const Args& args) {
  // Held from the check of the connection to the last byte, so that calls from the sender and from
  // ReportError cannot mix in the buffer or on the wire.
  std::lock_guard lock(conn_mu_);
  ForgetClosedLocked();
  if (!socket_->isOpen()) {
    if (!broken_) return Status::Error(std::string("Cannot send ") + method + ": not connected");
    // One attempt per break: if it fails, later reports return at once above and do not each spend
    // the connect time-out.
    broken_ = false;
    if (!ConnectLocked()) {
      return Status::Error(std::string("Cannot send ") + method + ": not connected");
    }
  }
  seq_id_ = NextSeqId(seq_id_);
  buffer_->resetBuffer();
  try {
    protocol_->writeMessageBegin(method, T_ONEWAY, seq_id_);
    args.write(protocol_.get());
    protocol_->writeMessageEnd();
  } catch (const std::exception& e) {
    // Nothing has reached the connection.
    buffer_->resetBuffer();
    // The connection stays open and broken_ unchanged, so the next call goes out as usual; only a
    // sequence id is used up.
    return Status::Error(e.what());
  }
  Status written = WriteLocked();
  if (!written.ok()) {
    // Part of the call may be on the wire: nothing may follow it there.
    log::Line("Report client lost its connection:", written);
    CloseLocked();
    broken_ = true;
  }
  return written;
}

void ReportClient::ForgetClosedLocked() {
  // An already closed socket is left alone, so broken_ is not set for a connection that never came
  // up.
  if (!socket_->isOpen() || !platform::SocketHasInput(socket_->getSocketFD())) return;
  log::Line("Report client connection closed by the server");
  CloseLocked();
  broken_ = true;
}

bool ReportClient::ConnectLocked() {
  try {
    socket_->open();
  } catch (const std::exception&) {
    // Told below.
  }
  // The socket's state decides, not the exception, which is dropped above.
  if (socket_->isOpen()) return true;
  log::Line(log::Red("Failed to open report client of streamer"));
  return false;
}

void ReportClient::CloseLocked() {
  try {
    socket_->close();
  } catch (const std::exception&) {
    // Closed either way.
  }
}

Status ReportClient::WriteLocked() {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  buffer_->getBuffer(&data, &size);
  // One deadline for the whole message: a fresh time-out for each partial send would let a slow
  // server stretch a report without limit.
  const auto deadline = Clock::now() + kReportWriteTimeout;
  Status status;
  try {
    uint32_t sent = 0;
    while (sent < size) {
      // Rounded up, so that 0.3 ms left still gives a 1 ms try and does not count as expired. With
      // 3200 ms of the 5000 used, the next send may take 1800 ms.
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0)) {
        status = Status::Error("Write of a report timed out after " +
                               std::to_string(kReportWriteTimeout.count()) + " ms");
        break;
      }
      // A server that takes bytes slowly gets the rest of the same bound.
      socket_->setSendTimeout(Millis(left));
      // May take fewer bytes than offered; the loop goes on from the first unsent one.
      sent += socket_->write_partial(data + sent, size - sent);
    }
  } catch (const std::exception& e) {
    status = Status::Error(e.what());
  }
  buffer_->resetBuffer();
  return status;
}

ReportClient& GetReportClient() {
  // Held by a pointer that is never deleted, so no destructor has to join the sender at process
  // exit.
  static auto* client = new ReportClient();
  client->Open();
  return *client;
}

}  // namespace strandway
