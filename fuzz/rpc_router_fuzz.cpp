// Feeds arbitrary bytes to the engine's RPC router as one connection's input:
// the engine's bounded binary protocol over an in-memory transport,
// routed to the generated processors of the five services the engine
// serves. Unknown services and methods, bad lengths and records that cannot
// be read all reach the router and the generated readers; the handlers do
// nothing, but one fails on request so that a failing handler is routed
// too. The router may only refuse the connection or leave with the
// transport's end of input; any other exception, a crash or a sanitizer
// report is a fault.

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConfigService.h"
#include "ControlService.h"
#include "DatabaseService.h"
#include "DownloadService.h"
#include "ReportService.h"
#include "utils/bounded_binary_protocol.h"
#include "utils/service_router.h"

namespace {

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
namespace rpc = strandway::rpc;

// Calls of one connection read before the input counts as done.
constexpr int kMaxCalls = 64;

class FailingDatabaseHandler : public rpc::DatabaseServiceNull {
 public:
  void add_media_by_url(const std::string& url) override {
    if (url == "throw") throw std::runtime_error("handler failed on request");
  }
};

strandway::ServiceRouter& Router() {
  static auto* router = [] {
    auto* made = new strandway::ServiceRouter();
    made->RegisterProcessor("ControlService", std::make_shared<rpc::ControlServiceProcessor>(
                                                  std::make_shared<rpc::ControlServiceNull>()));
    made->RegisterProcessor("DatabaseService", std::make_shared<rpc::DatabaseServiceProcessor>(
                                                   std::make_shared<FailingDatabaseHandler>()));
    made->RegisterProcessor("DownloadService", std::make_shared<rpc::DownloadServiceProcessor>(
                                                   std::make_shared<rpc::DownloadServiceNull>()));
    made->RegisterProcessor("ReportService", std::make_shared<rpc::ReportServiceProcessor>(
                                                 std::make_shared<rpc::ReportServiceNull>()));
    made->RegisterProcessor("ConfigService", std::make_shared<rpc::ConfigServiceProcessor>(
                                                 std::make_shared<rpc::ConfigServiceNull>()));
    return made;
  }();
  return *router;
}

// The protocol the engine reads its RPC port with: its name limit and its
// reading of long strings in pieces are input handling of their own.
std::shared_ptr<strandway::BoundedBinaryProtocol> ProtocolOver(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<strandway::BoundedBinaryProtocol>(std::move(transport));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A connection that sends nothing ends before the router reads; the memory
  // transport, unlike the socket's buffer, would read through a null buffer.
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  auto input = std::make_shared<TMemoryBuffer>(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                               TMemoryBuffer::OBSERVE);
  auto output = std::make_shared<TMemoryBuffer>();
  auto in = ProtocolOver(input);
  auto out = ProtocolOver(output);
  try {
    for (int call = 0; call < kMaxCalls; ++call) {
      if (!Router().process(in, out, nullptr)) break;
      output->resetBuffer();
    }
  } catch (const TTransportException&) {
    // The input ended between calls.
  }
  return 0;
}
