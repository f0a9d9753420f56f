/*
 * Sends one-way Thrift calls to the engine over one buffered TCP connection shared by four service
 * clients. Connect stores the address and time-outs, then Open builds the connection. Each later
 * request passes a lambda to Call, which reopens a closed connection and turns exceptions into a
 * Status. Open replaces the clients, so the lambdas reach them through the members when they run
 * and must not keep an older pointer. A good Status means that the call was written, not that the
 * engine carried it out.
 */
#include "engine_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "ConfigService.h"
#include "ControlService.h"
#include "DatabaseService.h"
#include "DownloadService.h"

namespace strandway::cli {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

// True when the peer has closed `fd`: it is readable and reading would give
// the end of the stream. The engine never writes on this connection, so
// readable means closed (or reset).
bool PeerClosed(int fd) {
  pollfd watch{fd, POLLIN, 0};
  // The zero time-out keeps this from blocking. Nothing to read, the usual state of a live
  // connection, counts as open.
  if (::poll(&watch, 1, 0) <= 0) return false;
  if (watch.revents & (POLLERR | POLLHUP)) return true;
  char byte = 0;
  // Peeking leaves the byte in the stream; 0 means the end of the stream and -1 an error.
  ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got <= 0;
}

int Millis(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

}  // namespace

size_t IdentifiersPerCall(const char* variable) {
  if (!variable) return kIdentifiersPerCall;
  const std::string_view text(variable);
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "250" gives 250 and "9000" is cut to 5000 below; "", "0", "-3" and "12x" all give the default.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    return kIdentifiersPerCall;
  }
  return std::min(value, kIdentifiersPerCall);
}

std::vector<std::vector<std::string>> InPieces(const std::vector<std::string>& uuids,
                                               size_t per_piece) {
  // A step of 0 would never move `at` forward, and the loop would not end.
  per_piece = std::max<size_t>(per_piece, 1);
  std::vector<std::vector<std::string>> pieces;
  for (size_t at = 0; at < uuids.size(); at += per_piece) {
    // Twelve identifiers in pieces of 5 give the ranges 0 to 5, 5 to 10 and 10 to 12, each without
    // its end.
    const size_t end = std::min(uuids.size(), at + per_piece);
    pieces.emplace_back(uuids.begin() + static_cast<std::ptrdiff_t>(at),
                        uuids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return pieces;
}

Result<HostPort> SplitAddress(const std::string& address) {
  // Splits at the last colon, so a host that contains colons keeps them. Without any colon the
  // host stays empty and is refused below.
  size_t colon = address.rfind(':');
  HostPort out;
  if (colon != std::string::npos) {
    out.host = address.substr(0, colon);
    const char* begin = address.data() + colon + 1;
    const char* end = address.data() + address.size();
    auto [stop, error] = std::from_chars(begin, end, out.port);
    // Port 0 sends a bad number to the shared refusal below: "80x" parses as 80 but stops early.
    // "70000" parses fully and fails the range test instead.
    if (begin == end || error != std::errc() || stop != end) out.port = 0;
  }
  if (out.host.empty() || out.port <= 0 || out.port > 65535) {
    return Status::Error("\"" + address + "\" is not an engine address (HOST:PORT).");
  }
  return out;
}

Result<std::unique_ptr<EngineLink>> EngineLink::Connect(const std::string& address,
                                                        Timeouts timeouts) {
  // The constructor is private, so std::make_unique cannot reach it. The fields are filled before
  // Open, which reads the address and time-outs now and on each reconnection.
  std::unique_ptr<EngineLink> link(new EngineLink());
  link->address_ = address;
  link->timeouts_ = timeouts;
  link->per_call_ = IdentifiersPerCall(std::getenv(kIdentifiersPerCallVariable));
  if (Status opened = link->Open(); !opened.ok()) return opened;
  return link;
}

EngineLink::~EngineLink() {
  // Null when Open never succeeded, as for a link that Connect gives up on.
  if (!transport_) return;
  // An exception leaving a destructor would end the program.
  try {
    transport_->close();
  } catch (const std::exception&) {
    // Closed either way.
  }
}

bool EngineLink::Listening(const std::string& address, std::chrono::milliseconds timeout) {
  Result<HostPort> target = SplitAddress(address);
  if (!target.ok()) return false;
  // Uses a socket of its own and sends nothing, so the check does not touch any existing link. A
  // refused or timed-out connection throws and reads as false.
  try {
    TSocket socket(target.value().host, target.value().port);
    socket.setConnTimeout(Millis(timeout));
    socket.setLinger(false, 0);
    socket.open();
    socket.close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Status EngineLink::Open() {
  Result<HostPort> target = SplitAddress(address_);
  if (!target.ok()) return target.status();
  try {
    auto socket = std::make_shared<TSocket>(target.value().host, target.value().port);
    // Has to be set before open(), which is where the connection time-out applies.
    socket->setConnTimeout(Millis(timeouts_.connect));
    socket->setSendTimeout(Millis(timeouts_.send));
    // With linger on and a zero time-out, closing sends a reset, and the
    // engine loses the calls written just before (the unregistration last
    // of all).
    socket->setLinger(false, 0);
    auto transport = std::make_shared<TBufferedTransport>(socket);
    // A failed open throws before any member is replaced. The link then keeps its closed socket,
    // and the next call tries to connect again.
    transport->open();
    auto binary = std::make_shared<TBinaryProtocol>(transport);
    // Puts the service name before each method name, as in "ControlService:regist_client", which
    // lets one connection carry all four services. The names must match those the engine
    // registers.
    auto service = [&](const char* name) {
      return std::make_shared<TMultiplexedProtocol>(binary, name);
    };
    control_ = std::make_unique<rpc::ControlServiceClient>(service("ControlService"));
    database_ = std::make_unique<rpc::DatabaseServiceClient>(service("DatabaseService"));
    download_ = std::make_unique<rpc::DownloadServiceClient>(service("DownloadService"));
    config_ = std::make_unique<rpc::ConfigServiceClient>(service("ConfigService"));
    socket_ = std::move(socket);
    transport_ = std::move(transport);
    return Status();
  } catch (const std::exception& e) {
    return Status::Error("Cannot connect to the engine at " + address_ + ": " + e.what());
  }
}

template <class Send>
Status EngineLink::Call(const char* what, Send send) {
  // Checked before sending because a first write to a connection the peer has closed often
  // succeeds locally, and the call would be lost without an error. The null and open tests come
  // first, since PeerClosed needs a valid descriptor.
  if (!socket_ || !socket_->isOpen() || PeerClosed(socket_->getSocketFD())) {
    if (transport_) {
      try {
        transport_->close();
      } catch (const std::exception&) {
      }
    }
    if (Status opened = Open(); !opened.ok()) return opened;
  }
  try {
    // Runs once: a failure goes back to the caller and is not repeated here.
    send();
    return Status();
  } catch (const std::exception& e) {
    return Status::Error(std::string("Sending ") + what + " to the engine failed: " + e.what());
  }
}

Status EngineLink::RegistClient(const std::string& addr) {
  return Call("regist_client", [&] { control_->regist_client(addr); });
}

Status EngineLink::UnregistClient(const std::string& addr) {
  return Call("unregist_client", [&] { control_->unregist_client(addr); });
}

Status EngineLink::MediaOperation(const std::vector<std::string>& uuids,
                                  rpc::MediaOperationType::type op) {
  return Call("media_operation", [&] { control_->media_operation(uuids, op); });
}

Status EngineLink::AddMediaByUrl(const std::string& url) {
  return Call("add_media_by_url", [&] { database_->add_media_by_url(url); });
}

Status EngineLink::UpdateMediaDownloadSettings(const std::string& uuid,
                                               const rpc::DownloadSettings& settings) {
  return Call("update_media_download_settings",
              [&] { database_->update_media_download_settings(uuid, settings); });
}

Status EngineLink::QueryMedias(const std::vector<std::string>& uuids) {
  // An empty list also takes this path and still makes one call, unlike RefreshThumbnail, where no
  // pieces means that nothing is sent.
  if (uuids.size() <= per_call_) {
    return Call("query_medias", [&] { database_->query_medias(uuids); });
  }
  // With a limit of 5000, 12000 identifiers go out as 5000, 5000 and 2000. Each piece goes through
  // Call, so the link can reconnect between pieces; those already sent are not taken back when a
  // later one fails.
  for (const std::vector<std::string>& piece : InPieces(uuids, per_call_)) {
    if (Status sent = Call("query_medias", [&] { database_->query_medias(piece); }); !sent.ok()) {
      return sent;
    }
  }
  return Status();
}

Status EngineLink::RefreshMedias(const std::vector<std::string>& uuids) {
  // The whole list travels in one message, as in RemoveMedias and the task calls below; per_call_
  // plays no part, so the list must stay within the engine's container limit.
  return Call("refresh_medias", [&] { database_->refresh_medias(uuids); });
}

Status EngineLink::RefreshThumbnail(const std::vector<std::string>& uuids) {
  for (const std::vector<std::string>& piece : InPieces(uuids, per_call_)) {
    Status sent = Call("refresh_thumbnail", [&] { database_->refresh_thumbnail(piece); });
    if (!sent.ok()) return sent;
  }
  return Status();
}

Status EngineLink::RemoveMedias(const std::vector<std::string>& uuids) {
  return Call("remove_medias", [&] { database_->remove_medias(uuids); });
}

Status EngineLink::AddTasks(const std::vector<std::string>& uuids) {
  return Call("add_tasks", [&] { download_->add_tasks(uuids); });
}

Status EngineLink::StartTasks(const std::vector<std::string>& uuids) {
  return Call("start_tasks", [&] { download_->start_tasks(uuids); });
}

Status EngineLink::PauseTasks(const std::vector<std::string>& uuids) {
  return Call("pause_tasks", [&] { download_->pause_tasks(uuids); });
}

Status EngineLink::QueryConfig() {
  return Call("query_config", [&] { config_->query_config(); });
}

Status EngineLink::UpdateConfig(const rpc::Configuration& config) {
  // The engine takes this as the complete configuration, so the caller starts from the current
  // one, as RunConfig does.
  return Call("update_config", [&] { config_->update_config(config); });
}

}  // namespace strandway::cli
