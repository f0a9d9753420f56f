#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "strandway_types.h"

namespace apache::thrift::server {
class TThreadedServer;
}

namespace strandway::testing {

// One thing a recording front end saw, in the order it saw them.
struct FrontEndEvent {
  enum class Kind { kConnected, kCall, kDisconnected };
  Kind kind = Kind::kCall;
  // Connections are numbered from 1 in the order they were accepted.
  int connection = 0;

  // The rest describes a call.
  std::string service;  // "ViewService" or "ReportService"
  std::string method;   // "media_item_info", "report_progress", ...
  int32_t seqid = 0;
  std::vector<rpc::MediaList> lists;  // media_list_info
  std::vector<rpc::MediaItem> items;  // media_item_info
  rpc::Configuration config;          // media_config_info
  std::string uuid;                   // ReportService calls
  std::variant<std::monostate, rpc::DownloaderStatus::type, double, int64_t, std::string> value;
};

using FrontEndEvents = std::vector<FrontEndEvent>;

// A front end's RPC server on the loopback interface, as a real front end
// runs it: "ViewService" and "ReportService" behind a multiplexed processor,
// one task per connection. It records every connection, every call with its
// sequence id and arguments, and every connection's end. Serves from
// construction until Stop or destruction.
class RecordingFrontEnd {
 public:
  // Serves on 127.0.0.1:`port`; 0 picks a free port. Check listening().
  explicit RecordingFrontEnd(int port = 0);
  ~RecordingFrontEnd();
  RecordingFrontEnd(const RecordingFrontEnd&) = delete;
  RecordingFrontEnd& operator=(const RecordingFrontEnd&) = delete;

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  // The address a front end registers: "127.0.0.1:<port>".
  std::string address() const;

  // Stops serving: the listening socket and every connection are closed, and
  // every connection task has ended when this returns. Idempotent.
  void Stop();

  FrontEndEvents Events() const;
  // The calls of `method` (all calls when empty), in arrival order.
  FrontEndEvents Calls(std::string_view method = {}) const;
  // Waits at most `timeout` until `done` holds for the events so far.
  bool WaitFor(const std::function<bool(const FrontEndEvents&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` calls of `method` arrived.
  bool WaitForCalls(std::string_view method, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `connections` connections were accepted and every
  // accepted connection has ended: everything sent on them has been recorded.
  bool WaitUntilAllDisconnected(size_t connections = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Log;

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread serving_;
  int port_ = 0;
};

// The calls of `method` among `events`.
size_t CountCalls(const FrontEndEvents& events, std::string_view method);
// The records pushed among `events`, in order.
std::vector<rpc::MediaItem> ItemsIn(const FrontEndEvents& events);
std::vector<rpc::MediaList> ListsIn(const FrontEndEvents& events);

}  // namespace strandway::testing
