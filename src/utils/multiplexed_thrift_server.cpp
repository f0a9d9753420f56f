#include "utils/multiplexed_thrift_server.h"

#include <thrift/TOutput.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TTransportException.h>

#include "base/log.h"
#include "utils/service_router.h"

namespace strandway {

using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;

// Tells whether the server got as far as listening, so that a failure to
// listen can be told apart from a later failure of the accept loop.
class MultiplexedThriftServer::ListenWatch : public TServerEventHandler {
 public:
  void preServe() override { listening_.store(true, std::memory_order_release); }
  // Once true, everything listen() set up is visible to the caller.
  bool listening() const { return listening_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> listening_{false};
};

Result<std::shared_ptr<TThreadedServer>> NewDefaultMultiplexedThriftServer(
    const std::string& host, int port, const ProcessorMap& processors,
    std::shared_ptr<TServerEventHandler> events, const RpcConnectionLimits& limits) {
  // The runtime's own lines go to the engine's log.
  static const bool routed = [] {
    apache::thrift::GlobalOutput.setOutputFunction([](const char* line) { log::Line(line); });
    return true;
  }();
  (void)routed;

  auto transports = std::make_shared<apache::thrift::transport::TBufferedTransportFactory>();
  auto protocols = std::make_shared<BoundedBinaryProtocolFactory>();
  std::shared_ptr<RpcServerSocket> socket;
  try {
    socket = std::make_shared<RpcServerSocket>(host, port, limits);
  } catch (const std::exception& e) {
    log::Line(e.what());
    return Status::Error(e.what());
  }
  if (processors.empty())
    return Status::Error("No processor provided while creating thrift server");

  auto router = std::make_shared<ServiceRouter>();
  for (const auto& [name, processor] : processors) router->RegisterProcessor(name, processor);
  auto server = std::make_shared<TThreadedServer>(router, socket, transports, protocols);
  server->setServerEventHandler(std::move(events));
  return server;
}

MultiplexedThriftServer::MultiplexedThriftServer(std::string host, int port,
                                                 const ProcessorMap& processors,
                                                 const RpcConnectionLimits& limits)
    : address_(host + ":" + std::to_string(port)), listen_watch_(std::make_shared<ListenWatch>()) {
  auto built = NewDefaultMultiplexedThriftServer(host, port, processors, listen_watch_, limits);
  if (built.ok()) {
    server_ = built.value();
  } else {
    creation_error_ = built.status();
  }
}

Status MultiplexedThriftServer::Serve() {
  log::Line("Server start at: ", address_);
  if (!server_) return creation_error_;
  try {
    server_->serve();
  } catch (const apache::thrift::transport::TTransportException& e) {
    if (!listen_watch_->listening()) return Status::Error(e.what());
    throw;
  }
  return Status();
}

void MultiplexedThriftServer::Stop() {
  // Before listening there is no accept loop to end, and the runtime's
  // interrupt would race with listen() setting it up.
  if (server_ && listen_watch_->listening()) server_->stop();
}

}  // namespace strandway
