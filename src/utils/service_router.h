#pragma once

#include <thrift/TProcessor.h>

#include <map>
#include <memory>
#include <string>

namespace strandway {

// Routes each incoming call to its service's processor by the service name in
// front of the first colon of the message name. Peers see exactly this:
// - a message type other than call or one-way, a name without a colon, or an
//   unknown service closes the connection without an answer;
// - an unknown method is answered with an exception message ("Unknown
//   function " and the bare name, type unknown method, the caller's sequence
//   id), then the connection closes;
// - an argument record that cannot be read, or a handler that fails, is
//   logged and closes that connection only.
// Processors are registered before serving starts; routing is thread-safe.
class ServiceRouter : public apache::thrift::TProcessor {
 public:
  ServiceRouter();

  // Registers `processor` under `service`. Not thread-safe; call before serving.
  void RegisterProcessor(const std::string& service,
                         std::shared_ptr<apache::thrift::TProcessor> processor);

  // Handles one message; false closes the connection. Only transport errors
  // while waiting for the next message leave as exceptions (the server ends
  // the connection quietly on those).
  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out,
               void* connectionContext) override;

 private:
  bool Dispatch(const std::shared_ptr<apache::thrift::protocol::TProtocol>& in,
                const std::shared_ptr<apache::thrift::protocol::TProtocol>& out,
                const std::string& name, apache::thrift::protocol::TMessageType type,
                int32_t seqid);

  std::shared_ptr<apache::thrift::TProcessorEventHandler> failure_recorder_;
  std::map<std::string, std::shared_ptr<apache::thrift::TProcessor>> processors_;
};

}  // namespace strandway
