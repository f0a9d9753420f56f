#pragma once

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "utils/bounded_binary_protocol.h"
#include "utils/rpc_server_socket.h"

namespace strandway {

using ProcessorMap = std::map<std::string, std::shared_ptr<apache::thrift::TProcessor>>;

// Builds the engine's RPC server for `host`:`port`: one task per connection,
// the connections kept within `limits` (RpcServerSocket), buffered
// transports, the bounded binary protocol (strict reading off, strict writing
// on), and the calls routed by service name to `processors`. Nothing listens
// yet. Fails when `processors` is empty.
Result<std::shared_ptr<apache::thrift::server::TThreadedServer>> NewDefaultMultiplexedThriftServer(
    const std::string& host, int port, const ProcessorMap& processors,
    std::shared_ptr<apache::thrift::server::TServerEventHandler> events,
    const RpcConnectionLimits& limits = {});

// The RPC server at one address ("127.0.0.1:52138"). Serve listens and
// accepts connections until Stop; Stop ends the accept loop and closes the
// listening socket, while accepted connections go on.
class MultiplexedThriftServer {
 public:
  MultiplexedThriftServer(std::string host, int port, const ProcessorMap& processors,
                          const RpcConnectionLimits& limits = {});
  MultiplexedThriftServer(const MultiplexedThriftServer&) = delete;
  MultiplexedThriftServer& operator=(const MultiplexedThriftServer&) = delete;

  // Returns the listen error when the address cannot be listened on, and no
  // error once the accept loop has ended, after Stop or because accepting
  // failed for good. Failures of the accept loop itself leave as exceptions,
  // for the caller's restart rule.
  Status Serve();
  void Stop();
  const std::string& Address() const { return address_; }

 private:
  class ListenWatch;

  std::string address_;
  std::shared_ptr<ListenWatch> listen_watch_;
  std::shared_ptr<apache::thrift::server::TThreadedServer>
      server_;  // null if it could not be built
  Status creation_error_;
};

}  // namespace strandway
