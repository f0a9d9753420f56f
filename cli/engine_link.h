#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "strandway_types.h"

namespace apache::thrift::transport {
class TSocket;
class TTransport;
}  // namespace apache::thrift::transport

namespace strandway::rpc {
class ConfigServiceClient;
class ControlServiceClient;
class DatabaseServiceClient;
class DownloadServiceClient;
}  // namespace strandway::rpc

namespace strandway::cli {

// The engine's RPC port on the loopback interface.
inline constexpr char kEngineAddress[] = "127.0.0.1:52138";

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" split in two; fails with a text for the user when `address`
// is no such thing.
Result<HostPort> SplitAddress(const std::string& address);

// The most identifiers one call carries. The engine refuses a list longer
// than its container limit (100,000) and closes the connection; a front end
// asking about a whole library asks in pieces of this size, each answered
// by a push small enough for the front end's server.
inline constexpr size_t kIdentifiersPerCall = 5000;

// The environment variable that makes the pieces smaller (a whole number
// from 1 to kIdentifiersPerCall; anything else is ignored), so that tests
// can show a library asked for in pieces without writing 100,000 records.
inline constexpr char kIdentifiersPerCallVariable[] = "STRANDWAY_IDENTIFIERS_PER_CALL";

// How many identifiers a call carries: kIdentifiersPerCall, or fewer when
// `variable` (the value of kIdentifiersPerCallVariable, null when unset)
// names a valid smaller number.
size_t IdentifiersPerCall(const char* variable);

// `uuids` in order, in pieces of at most `per_piece` (at least 1); none for
// an empty list.
std::vector<std::vector<std::string>> InPieces(const std::vector<std::string>& uuids,
                                               size_t per_piece = kIdentifiersPerCall);

// The command line's connection to the engine: the one-way calls of the
// engine's ControlService, DatabaseService, DownloadService and
// ConfigService over one connection. Nothing is ever read back: what a call
// changes reaches the front end as pushes to its own server.
//
// The engine closes a connection whose call failed (a record it does not
// hold, for one); a call finds such a connection closed and connects again
// first. Not thread-safe; the command's thread owns it.
class EngineLink {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds send{10000};
  };

  // Connects to the engine at `address` ("host:port"). Fails when nothing
  // accepts the connection there.
  static Result<std::unique_ptr<EngineLink>> Connect(const std::string& address, Timeouts timeouts);
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // True when something accepts connections at `address` now.
  static bool Listening(const std::string& address, std::chrono::milliseconds timeout);

  Status RegistClient(const std::string& addr);
  Status UnregistClient(const std::string& addr);
  Status MediaOperation(const std::vector<std::string>& uuids, rpc::MediaOperationType::type op);
  Status AddMediaByUrl(const std::string& url);
  Status UpdateMediaDownloadSettings(const std::string& uuid,
                                     const rpc::DownloadSettings& settings);
  // Asks in pieces of IdentifiersPerCall, in order; stops at the first
  // piece that cannot be sent. Each piece is answered by pushes of its own.
  Status QueryMedias(const std::vector<std::string>& uuids);
  Status RefreshMedias(const std::vector<std::string>& uuids);
  // In pieces, as QueryMedias.
  Status RefreshThumbnail(const std::vector<std::string>& uuids);
  Status RemoveMedias(const std::vector<std::string>& uuids);
  Status AddTasks(const std::vector<std::string>& uuids);
  Status StartTasks(const std::vector<std::string>& uuids);
  Status PauseTasks(const std::vector<std::string>& uuids);
  Status QueryConfig();
  Status UpdateConfig(const rpc::Configuration& config);

 private:
  EngineLink() = default;
  Status Open();
  // Runs one call on the connection, connecting again first when the
  // engine has closed it.
  template <class Send>
  Status Call(const char* what, Send send);

  std::string address_;
  Timeouts timeouts_;
  size_t per_call_ = kIdentifiersPerCall;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<rpc::ControlServiceClient> control_;
  std::unique_ptr<rpc::DatabaseServiceClient> database_;
  std::unique_ptr<rpc::DownloadServiceClient> download_;
  std::unique_ptr<rpc::ConfigServiceClient> config_;
};

}  // namespace strandway::cli
