#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/status.h"
#include "push_inbox.h"

namespace apache::thrift::server {
class TThreadedServer;
}

namespace strandway::cli {

// The command line's own RPC server, where the engine pushes records,
// configuration and reports once the front end registered its address:
// "ViewService" and "ReportService" behind a multiplexed processor, on a
// port the system picks on 127.0.0.1, one task per connection. Every call
// and every connection's start and end goes into the inbox as a Push.
// Serves from Start until Stop or destruction; Stop ends every task.
class FrontEndServer {
 public:
  // Listens and serves; fails when no port can be listened on.
  static Result<std::unique_ptr<FrontEndServer>> Start(std::shared_ptr<PushInbox> inbox);
  ~FrontEndServer();
  FrontEndServer(const FrontEndServer&) = delete;
  FrontEndServer& operator=(const FrontEndServer&) = delete;

  // "127.0.0.1:<port>", the address to register.
  std::string address() const;
  // Closes the listening socket and every connection, and returns once every
  // task of the server has ended. Idempotent.
  void Stop();

 private:
  FrontEndServer() = default;

  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace strandway::cli
