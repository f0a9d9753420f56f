#include "operations/mixed_client.h"

#include <poll.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "ReportService.h"
#include "ViewService.h"
#include "base/log.h"
#include "models/record_io.h"

namespace strandway {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using std::chrono::milliseconds;

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits "host:port" at its last colon; an IPv6 host may stand in brackets
// ("[::1]:9090"), and an empty host names the local machine.
Result<HostPort> SplitAddress(const std::string& addr) {
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:9090" splits at
  // index 5 into "[::1]" and "9090", and the brackets are then stripped to "::1".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error("address " + addr + ": missing port in address");
  }
  HostPort out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "localhost";
  std::string_view port(addr);
  port.remove_prefix(colon + 1);
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // The parse must consume the whole port text, so "80x" is refused although from_chars reads 80
  // from it. A leading minus does parse, and the range check then refuses it.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || out.port <= 0 ||
      out.port > 65535) {
    return Status::Error("address " + addr + ": invalid port");
  }
  return out;
}

// Converts to the int that TSocket takes. The lower bound of 1 matters because a time-out of 0
// means no time-out there; the upper bound keeps a long duration from overflowing int.
int Millis(milliseconds duration) {
  return static_cast<int>(std::clamp<milliseconds::rep>(duration.count(), 1, 1 << 30));
}

// The next sequence id: the counter wraps around at the end of its range.
int32_t NextSeqId(int32_t seq_id) {
  // Adding in unsigned arithmetic avoids signed overflow, which is undefined: 2147483647 is
  // followed by -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(seq_id) + 1u);
}

}  // namespace

// Failures come back as a Status, whether the address is malformed or thrift throws while
// connecting. The time-outs are set before open, and the connect time-out stays on the socket, so
// it also bounds the reconnects made by Open.
Result<std::unique_ptr<MixedClient>> MixedClient::Dial(const std::string& addr,
                                                       milliseconds connect_timeout,
                                                       milliseconds write_timeout) {
  Result<HostPort> target = SplitAddress(addr);
  if (!target.ok()) return target.status();
  try {
    auto socket = std::make_shared<TSocket>(target.value().host, target.value().port);
    socket->setConnTimeout(Millis(connect_timeout));
    socket->setSendTimeout(Millis(write_timeout));
    // With linger on and a zero time-out, closing sends a reset and the
    // peer loses calls written just before.
    socket->setLinger(false, 0);
    socket->open();
    return std::unique_ptr<MixedClient>(new MixedClient(std::move(socket), write_timeout));
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

MixedClient::MixedClient(std::shared_ptr<TSocket> socket, milliseconds write_timeout)
    : write_timeout_(write_timeout),
      socket_(std::move(socket)),
      buffer_(std::make_shared<TMemoryBuffer>()) {
  // The protocol writes to the memory buffer and not to the socket, which lets a call that fails
  // halfway be cut out again before a byte is sent.
  auto binary = std::make_shared<TBinaryProtocol>(buffer_, 0, 0, /*strict_read=*/false,
                                                  /*strict_write=*/true);
  // Both wrappers share one binary protocol, so calls of the two services land in the buffer in
  // the order they are made. The service name is put before the method name, which is how the
  // receiver tells them apart.
  view_.protocol = std::make_shared<TMultiplexedProtocol>(binary, "ViewService");
  report_.protocol = std::make_shared<TMultiplexedProtocol>(binary, "ReportService");
}

MixedClient::~MixedClient() { Close(); }

bool MixedClient::IsOpen() const {
  std::lock_guard lock(mu_);
  return !closed_for_good_ && socket_->isOpen();
}

Result<bool> MixedClient::Open() {
  std::lock_guard lock(mu_);
  if (closed_for_good_ || abandoned_.load()) {
    return Status::Error("Cannot reconnect: the client was closed");
  }
  if (socket_->isOpen()) {
    if (!EndedByFrontEndLocked()) return false;
    try {
      socket_->close();
    } catch (const std::exception&) {
      // Closed either way.
    }
  }
  log::Line("MixedClient reopen");
  try {
    socket_->open();
  } catch (const std::exception& e) {
    // Still closed: the caller decides whether to try again.
    return Status::Error(e.what());
  }
  return true;
}

bool MixedClient::EndedByFrontEndLocked() const {
  pollfd ends{};
  ends.fd = socket_->getSocketFD();
  ends.events = POLLIN | POLLRDHUP;
  if (::poll(&ends, 1, 0) <= 0) return false;
  return (ends.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void MixedClient::Abandon() { abandoned_.store(true); }

void MixedClient::Close() {
  std::lock_guard lock(mu_);
  // Set under the same mutex that Open checks, so an Open that comes later finds it and returns. A
  // flush in progress finishes before this point is reached.
  closed_for_good_ = true;
  try {
    socket_->close();
  } catch (const std::exception&) {
    // Closed either way.
  }
}

template <class Args>
Status MixedClient::Call(ServiceClient& client, const char* method, const Args& args) {
  std::lock_guard lock(mu_);
  if (closed_for_good_ || abandoned_.load() || !socket_->isOpen()) {
    return Status::Error(std::string("Cannot send ") + method + ": connection is not open");
  }
  client.seq_id = NextSeqId(client.seq_id);
  // Outside a batch the buffer is empty here.
  uint8_t* data = nullptr;
  uint32_t before = 0;
  buffer_->getBuffer(&data, &before);
  try {
    client.protocol->writeMessageBegin(method, T_ONEWAY, client.seq_id);
    args.write(client.protocol.get());
    client.protocol->writeMessageEnd();
  } catch (const std::exception& e) {
    // Nothing of this call reaches the connection.
    TruncateLocked(before);
    return Status::Error(e.what());
  }
  return batching_ ? Status() : FlushLocked();
}

Status MixedClient::Batch(const std::function<void()>& calls) {
  {
    std::lock_guard lock(mu_);
    batching_ = true;
  }
  try {
    calls();
  } catch (...) {
    // Nothing of the batch is written, and later calls are written at once.
    std::lock_guard lock(mu_);
    batching_ = false;
    buffer_->resetBuffer();
    throw;
  }
  std::lock_guard lock(mu_);
  batching_ = false;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  buffer_->getBuffer(&data, &size);
  if (size == 0) return Status();
  if (closed_for_good_ || abandoned_.load() || !socket_->isOpen()) {
    buffer_->resetBuffer();
    return Status::Error("Cannot send the batch: connection is not open");
  }
  return FlushLocked();
}

size_t MixedClient::BatchedBytes() const {
  std::lock_guard lock(mu_);
  if (!batching_) return 0;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  buffer_->getBuffer(&data, &size);
  return size;
}

void MixedClient::TruncateLocked(uint32_t size) {
  uint8_t* data = nullptr;
  uint32_t buffered = 0;
  buffer_->getBuffer(&data, &buffered);
  // The kept bytes are copied out first, because resetting the buffer discards its contents and
  // they are then written back.
  const std::string kept(reinterpret_cast<const char*>(data), std::min(size, buffered));
  buffer_->resetBuffer();
  if (!kept.empty()) buffer_->write(reinterpret_cast<const uint8_t*>(kept.data()), kept.size());
}

Status MixedClient::FlushLocked() {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  buffer_->getBuffer(&data, &size);
  const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
  Status status;
  try {
    uint32_t sent = 0;
    while (sent < size) {
      auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) {
        status = Status::Error(
            "Write to front end timed out after " + std::to_string(write_timeout_.count()) +
            " ms (" + std::to_string(sent) + " of " + std::to_string(size) + " bytes written)");
        break;
      }
      if (abandoned_.load()) {
        status = Status::Error("Write to front end given up (" + std::to_string(sent) + " of " +
                               std::to_string(size) + " bytes written)");
        break;
      }
      // The socket gives up a single send after this long (a timed-out send
      // writes nothing and returns 0); a front end that takes bytes slowly
      // gets the rest of the same bound, not a new one.
      socket_->setSendTimeout(Millis(std::min(left, kWriteSlice)));
      sent += socket_->write_partial(data + sent, size - sent);
    }
  } catch (const std::exception& e) {
    status = Status::Error(e.what());
  }
  buffer_->resetBuffer();
  if (!status.ok()) {
    // Part of the call may be on the wire: nothing may follow it there.
    try {
      socket_->close();
    } catch (const std::exception&) {
    }
  }
  return status;
}

// The argument record holds pointers to the caller's values, not copies. That is enough because
// Call serialises them before it returns, even in a batch. The other calls below work the same
// way.
Status MixedClient::MediaListInfo(const std::vector<rpc::MediaList>& info) {
  if (Status present = CheckPresence(info); !present.ok()) return present;
  rpc::ViewService_media_list_info_pargs args;
  args.info = &info;
  return Call(view_, "media_list_info", args);
}

Status MixedClient::MediaItemInfo(const std::vector<rpc::MediaItem>& info) {
  if (Status present = CheckPresence(info); !present.ok()) return present;
  rpc::ViewService_media_item_info_pargs args;
  args.info = &info;
  return Call(view_, "media_item_info", args);
}

Status MixedClient::MediaConfigInfo(const rpc::Configuration& config) {
  rpc::ViewService_media_config_info_pargs args;
  args.config = &config;
  return Call(view_, "media_config_info", args);
}

// The status is passed by the address of the by-value parameter, which lives until Call has
// serialised it.
Status MixedClient::ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status) {
  rpc::ReportService_report_status_pargs args;
  args.uuid = &uuid;
  args.status = &status;
  return Call(report_, "report_status", args);
}

Status MixedClient::ReportProgress(const std::string& uuid, double progress) {
  rpc::ReportService_report_progress_pargs args;
  args.uuid = &uuid;
  args.progress = &progress;
  return Call(report_, "report_progress", args);
}

Status MixedClient::ReportLength(const std::string& uuid, int64_t length) {
  rpc::ReportService_report_length_pargs args;
  args.uuid = &uuid;
  args.length = &length;
  return Call(report_, "report_length", args);
}

Status MixedClient::ReportDuration(const std::string& uuid, double duration) {
  rpc::ReportService_report_duration_pargs args;
  args.uuid = &uuid;
  args.duration = &duration;
  return Call(report_, "report_duration", args);
}

Status MixedClient::ReportBytesRead(const std::string& uuid, int64_t bytes) {
  rpc::ReportService_report_bytesRead_pargs args;
  args.uuid = &uuid;
  args.bytes = &bytes;
  return Call(report_, "report_bytesRead", args);
}

Status MixedClient::ReportTimeStamp(const std::string& uuid, double timestamp) {
  rpc::ReportService_report_timeStamp_pargs args;
  args.uuid = &uuid;
  args.timestamp = &timestamp;
  return Call(report_, "report_timeStamp", args);
}

Status MixedClient::ReportError(const std::string& uuid, const std::string& error) {
  rpc::ReportService_report_error_pargs args;
  args.uuid = &uuid;
  args.error = &error;
  return Call(report_, "report_error", args);
}

}  // namespace strandway
