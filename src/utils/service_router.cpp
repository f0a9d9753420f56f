#include "utils/service_router.h"

#include <thrift/TApplicationException.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/transport/TTransportException.h>

#include <exception>

#include "base/log.h"
#include "models/record_io.h"
#include "models/rpc_methods.h"

namespace strandway {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::StoredMessageProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransportException;

namespace {

// What became of one call, filled in by the generated processor's event hooks.
struct CallOutcome {
  bool failed = false;
  std::string error;
};

// The generated processors report a failing handler only to their event
// handler, from inside their catch block; this one records the failure on the
// call's outcome, which the router passes as the call context.
class FailureRecorder : public apache::thrift::TProcessorEventHandler {
 public:
  void* getContext(const char*, void* callContext) override { return callContext; }

  void handlerError(void* ctx, const char* fnName) override {
    auto* outcome = static_cast<CallOutcome*>(ctx);
    if (outcome == nullptr) return;
    outcome->failed = true;
    outcome->error = std::string(fnName) + ": handler failed";
    // Called while the handler's exception is being handled.
    try {
      if (auto current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::exception& e) {
      outcome->error = std::string(fnName) + ": " + e.what();
    } catch (...) {
    }
  }
};

void AnswerUnknownMethod(TProtocol& in, TProtocol& out, const std::string& method, int32_t seqid) {
  in.skip(apache::thrift::protocol::T_STRUCT);
  in.readMessageEnd();
  in.getTransport()->readEnd();
  TApplicationException error(TApplicationException::UNKNOWN_METHOD, "Unknown function " + method);
  out.writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, seqid);
  error.write(&out);
  out.writeMessageEnd();
  out.getTransport()->writeEnd();
  out.getTransport()->flush();
}

}  // namespace

ServiceRouter::ServiceRouter() : failure_recorder_(std::make_shared<FailureRecorder>()) {}

void ServiceRouter::RegisterProcessor(const std::string& service,
                                      std::shared_ptr<apache::thrift::TProcessor> processor) {
  processor->setEventHandler(failure_recorder_);
  processors_[service] = std::move(processor);
}

bool ServiceRouter::process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out, void*) {
  std::string name;
  TMessageType type;
  int32_t seqid = 0;
  try {
    in->readMessageBegin(name, type, seqid);
  } catch (const TTransportException&) {
    throw;  // the peer went away between calls: the server ends quietly
  } catch (const std::exception& e) {
    log::Line("RPC connection closed: bad message header:", e.what());
    return false;
  }
  try {
    return Dispatch(in, out, name, type, seqid);
  } catch (const std::exception& e) {
    log::Line("RPC call", name, "failed:", e.what());
  } catch (...) {
    log::Line("RPC call", name, "failed with an unknown error");
  }
  return false;
}

bool ServiceRouter::Dispatch(const std::shared_ptr<TProtocol>& in,
                             const std::shared_ptr<TProtocol>& out, const std::string& name,
                             TMessageType type, int32_t seqid) {
  if (type != apache::thrift::protocol::T_CALL && type != apache::thrift::protocol::T_ONEWAY) {
    log::Line("RPC connection closed: unexpected message type", static_cast<int>(type), "for",
              name);
    return false;
  }
  size_t colon = name.find(':');
  if (colon == std::string::npos) {
    log::Line("RPC connection closed: message name without service:", name);
    return false;
  }
  std::string service = name.substr(0, colon);
  std::string method = name.substr(colon + 1);
  auto processor = processors_.find(service);
  if (processor == processors_.end()) {
    log::Line("RPC connection closed: unknown service:", service);
    return false;
  }
  const RpcMethod* entry = FindRpcMethod(service, method);
  if (entry == nullptr) {
    AnswerUnknownMethod(*in, *out, method, seqid);
    log::Line("RPC connection closed: Unknown function", name);
    return false;
  }
  // The processor reads the argument record through a tracing layer, so that a
  // record that cannot be read is logged with the step and record that failed.
  auto stored = std::make_shared<StoredMessageProtocol>(in, method, type, seqid);
  auto traced = std::make_shared<RecordTracingProtocol>(stored, ArgsRecordName(*entry));
  CallOutcome outcome;
  try {
    processor->second->process(traced, out, &outcome);
  } catch (const std::exception& e) {
    log::Line("RPC call", name, "failed:", traced->ErrorText(e));
    return false;
  }
  if (outcome.failed) {
    log::Line("RPC connection closed: handler error", outcome.error);
    return false;
  }
  return true;
}

}  // namespace strandway
