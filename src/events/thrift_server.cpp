/*
 * Builds the RPC server from one processor per service and runs it as a service of the engine.
 * GetThriftServer assembles the handlers and limits on first use; the service manager then calls
 * Serve on a thread of its own and Stop from the shutdown path.
 */
#include "events/thrift_server.h"

#include <memory>

#include "base/log.h"
#include "base/timings.h"
#include "events/config_service_handler.h"
#include "events/control_service_handler.h"
#include "events/database_service_handler.h"
#include "events/download_service_handler.h"
#include "events/report_handler.h"

namespace strandway {

ProcessorMap GetProcessors() {
  auto control =
      std::make_shared<rpc::ControlServiceProcessor>(std::make_shared<ControlServiceHandler>());
  auto database =
      std::make_shared<rpc::DatabaseServiceProcessor>(std::make_shared<DatabaseServiceHandler>());
  auto download =
      std::make_shared<rpc::DownloadServiceProcessor>(std::make_shared<DownloadServiceHandler>());
  // Constructing the ReportHandler already starts its forwarding thread, so each call of
  // GetProcessors starts another one.
  auto report = std::make_shared<rpc::ReportServiceProcessor>(std::make_shared<ReportHandler>());
  auto config =
      std::make_shared<rpc::ConfigServiceProcessor>(std::make_shared<ConfigServiceHandler>());
  return {
      {"ControlService", control}, {"DatabaseService", database}, {"DownloadService", download},
      {"ReportService", report},   {"ConfigService", config},
  };
}

ThriftServer::ThriftServer(std::string host, int port, const ProcessorMap& processors,
                           const RpcConnectionLimits& limits)
    : server_(std::move(host), port, processors, limits) {}

Status ThriftServer::Serve() {
  // A failure of the accept loop that carries an error ends serving (and so
  // the engine, through the service manager); anything else is logged and
  // the server runs once more.
  for (;;) {
    try {
      return server_.Serve();
    } catch (const std::exception&) {
      // An OK status here avoids the service manager's fatal exit for errors: before Stop, it
      // requests an orderly shutdown with exit status 1 instead.
      return Status();
    } catch (...) {
      log::Line("Thrift sever crashed with error:", "unknown failure");
      log::Line("Restarting thrift server...");
    }
  }
}

void ThriftServer::Stop() { server_.Stop(); }

ThriftServer& GetThriftServer() {
  // Never deleted, so the detached Serve thread cannot outlive the server during process exit.
  static auto* server = [] {
    RpcConnectionLimits limits;
    // Read once, on the first call; timings from the environment must be set before that, as main
    // does.
    limits.idle_limit = GetTimings().rpc_idle_limit;
    return new ThriftServer(kRpcHost, kRpcPort, GetProcessors(), limits);
  }();
  return *server;
}

}  // namespace strandway
