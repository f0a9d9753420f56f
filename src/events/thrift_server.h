#pragma once

#include <string>

#include "base/servable.h"
#include "utils/multiplexed_thrift_server.h"

namespace strandway {

inline constexpr char kRpcHost[] = "127.0.0.1";
inline constexpr int kRpcPort = 52138;

// Makes the engine's five service handlers and their processors, keyed by
// service name. Starts the report-intake and refresh tasks of the handlers
// that have them.
ProcessorMap GetProcessors();

// The engine's RPC server as a service. Serve listens on the loopback
// address and accepts connections until Stop; a port that cannot be listened
// on is returned as an error. A Serve that returns without error before Stop
// (the accept loop failed for good) makes the service manager stop the
// engine with a failure status.
class ThriftServer : public Servable {
 public:
  ThriftServer(std::string host, int port, const ProcessorMap& processors,
               const RpcConnectionLimits& limits = {});

  Status Serve() override;
  void Stop() override;
  std::string Name() const override { return "ThriftServer"; }
  bool ServesUntilStopped() const override { return true; }

  const std::string& Address() const { return server_.Address(); }

 private:
  MultiplexedThriftServer server_;
};

// The process-wide RPC server for 127.0.0.1:52138, built on first use, its
// connections kept within kRpcMaxConnections and the timings' idle limit.
ThriftServer& GetThriftServer();

}  // namespace strandway
