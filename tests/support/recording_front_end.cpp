#include "support/recording_front_end.h"

#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "ReportService.h"
#include "ViewService.h"

namespace strandway::testing {

using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransport;

// The event log, shared by the test and the server's tasks.
class RecordingFrontEnd::Log {
 public:
  // Each new event wakes the waiters, which then test the whole log again.
  void Add(FrontEndEvent event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // The number is drawn and the event logged under one lock, so connections appear in the log as
  // 1, 2, 3 in order. That leaves 0 free for "no connection".
  int Connected() {
    std::lock_guard lock(mu_);
    FrontEndEvent event;
    event.kind = FrontEndEvent::Kind::kConnected;
    event.connection = ++connections_;
    events_.push_back(event);
    changed_.notify_all();
    return event.connection;
  }

  // Called with true when listening begins and with false once serving is over, whether by failure
  // or by Stop(). `settled_` tells a failed start from one still under way, as `listening_` is
  // false in both.
  void SetListening(bool listening) {
    std::lock_guard lock(mu_);
    listening_ = listening;
    settled_ = true;
    changed_.notify_all();
  }

  // True once the server listens; false when it failed to, or `timeout` passed.
  bool WaitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // A port that cannot be listened on settles the state as well, so the caller learns of it
    // without sitting out the timeout.
    changed_.wait_for(lock, timeout, [&] { return settled_; });
    return listening_;
  }

  FrontEndEvents Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // `done` runs with `mu_` held, so it must judge by the events it is given; calling back into the
  // log would deadlock. It sees the full history, so events from before the wait count.
  bool WaitFor(const std::function<bool(const FrontEndEvents&)>& done,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  FrontEndEvents events_;   // guarded by mu_
  int connections_ = 0;     // guarded by mu_
  bool listening_ = false;  // guarded by mu_
  bool settled_ = false;    // guarded by mu_
};

namespace {

// What the handler of a call needs to know beyond its arguments. Set on the
// connection's task just before the generated code calls the handler.
struct CallInfo {
  int connection = 0;
  int32_t seqid = 0;
};
// TThreadedServer runs each connection on a thread of its own, so calls on different connections
// do not overwrite each other's values.
thread_local CallInfo current_call;

// Made by ServerEvents::createContext() for each connection and handed back by Thrift as the
// `context` of its calls.
struct ConnectionContext {
  int connection = 0;
};

// Notes the sequence id of each call, which the generated code does not
// hand to the handler.
template <class Processor>
class SeqNotingProcessor : public Processor {
 public:
  using Processor::Processor;

 protected:
  bool dispatchCall(TProtocol* in, TProtocol* out, const std::string& name, int32_t seqid,
                    void* context) override {
    // Both values must be set before the base class dispatches, because the handler runs inside
    // that call and reads them there.
    current_call.connection = context ? static_cast<ConnectionContext*>(context)->connection : 0;
    current_call.seqid = seqid;
    return Processor::dispatchCall(in, out, name, seqid, context);
  }
};

// The part the two service handlers share: it starts an event from the current call and adds it to
// the log.
class Recorder {
 public:
  Recorder(std::shared_ptr<RecordingFrontEnd::Log> log, std::string service)
      : log_(std::move(log)), service_(std::move(service)) {}

 protected:
  // Works only on the thread that is dispatching the call, as it reads `current_call`.
  FrontEndEvent Call(const char* method) const {
    FrontEndEvent event;
    event.connection = current_call.connection;
    event.service = service_;
    event.method = method;
    event.seqid = current_call.seqid;
    return event;
  }
  void Add(FrontEndEvent event) const { log_->Add(std::move(event)); }

 private:
  std::shared_ptr<RecordingFrontEnd::Log> log_;
  std::string service_;
};

class ViewRecorder : public rpc::ViewServiceIf, Recorder {
 public:
  explicit ViewRecorder(std::shared_ptr<RecordingFrontEnd::Log> log)
      : Recorder(std::move(log), "ViewService") {}

  // The arguments are copied into the event, which outlives the call they came with.
  void media_list_info(const std::vector<rpc::MediaList>& info) override {
    FrontEndEvent event = Call("media_list_info");
    event.lists = info;
    Add(std::move(event));
  }
  void media_item_info(const std::vector<rpc::MediaItem>& info) override {
    FrontEndEvent event = Call("media_item_info");
    event.items = info;
    Add(std::move(event));
  }
  void media_config_info(const rpc::Configuration& config) override {
    FrontEndEvent event = Call("media_config_info");
    event.config = config;
    Add(std::move(event));
  }
};

class ReportRecorder : public rpc::ReportServiceIf, Recorder {
 public:
  explicit ReportRecorder(std::shared_ptr<RecordingFrontEnd::Log> log)
      : Recorder(std::move(log), "ReportService") {}

  void report_status(const std::string& uuid, rpc::DownloaderStatus::type status) override {
    Report("report_status", uuid, status);
  }
  void report_progress(const std::string& uuid, double progress) override {
    Report("report_progress", uuid, progress);
  }
  void report_length(const std::string& uuid, int64_t length) override {
    Report("report_length", uuid, length);
  }
  void report_duration(const std::string& uuid, double duration) override {
    Report("report_duration", uuid, duration);
  }
  void report_bytesRead(const std::string& uuid, int64_t bytes) override {
    Report("report_bytesRead", uuid, bytes);
  }
  void report_timeStamp(const std::string& uuid, double timestamp) override {
    Report("report_timeStamp", uuid, timestamp);
  }
  void report_error(const std::string& uuid, const std::string& error) override {
    Report("report_error", uuid, error);
  }

 private:
  // `Value` is deduced from the argument, so the event receives a status as its enum, a length as
  // int64_t and a progress as double, without conversion to a common type here.
  template <class Value>
  void Report(const char* method, const std::string& uuid, Value value) {
    FrontEndEvent event = Call(method);
    event.uuid = uuid;
    event.value = std::move(value);
    Add(std::move(event));
  }
};

// Records connections and their ends; tells when the server listens.
class ServerEvents : public TServerEventHandler {
 public:
  explicit ServerEvents(std::shared_ptr<RecordingFrontEnd::Log> log) : log_(std::move(log)) {}

  // Thrift calls this after the socket has begun to listen and before the first accept, so a
  // client may connect as soon as the constructor's wait ends.
  void preServe() override { log_->SetListening(true); }
  void* createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    // Owned by the connection until deleteContext() frees it.
    return new ConnectionContext{log_->Connected()};
  }
  void deleteContext(void* context, std::shared_ptr<TProtocol>,
                     std::shared_ptr<TProtocol>) override {
    auto* connection = static_cast<ConnectionContext*>(context);
    FrontEndEvent event;
    event.kind = FrontEndEvent::Kind::kDisconnected;
    // The number must be read before the context is deleted; it pairs this event with the
    // kConnected one.
    event.connection = connection->connection;
    delete connection;
    log_->Add(std::move(event));
  }

 private:
  std::shared_ptr<RecordingFrontEnd::Log> log_;
};

// Buffered transports with room for large pushes: a front end reads a
// push of megabytes in large pieces, not in the default 512 bytes.
class LargeBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  // Wraps the transport of each accepted connection.
  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> transport) override {
    constexpr uint32_t kBufferSize = 64 * 1024;
    return std::make_shared<apache::thrift::transport::TBufferedTransport>(transport, kBufferSize);
  }
};

}  // namespace

// Starts serving on a thread and waits up to 10 seconds for the outcome. Both services share one
// port, so a client names the service in front of the method, as in "ViewService:media_item_info".
RecordingFrontEnd::RecordingFrontEnd(int port) : log_(std::make_shared<Log>()) {
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("ViewService",
                               std::make_shared<SeqNotingProcessor<rpc::ViewServiceProcessor>>(
                                   std::make_shared<ViewRecorder>(log_)));
  processor->registerProcessor("ReportService",
                               std::make_shared<SeqNotingProcessor<rpc::ReportServiceProcessor>>(
                                   std::make_shared<ReportRecorder>(log_)));
  auto socket = std::make_shared<TServerSocket>("127.0.0.1", port);
  server_ = std::make_shared<TThreadedServer>(
      processor, socket, std::make_shared<LargeBufferedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
  server_->setServerEventHandler(std::make_shared<ServerEvents>(log_));
  // The thread holds its own references to the server and the log and does not use `this`.
  serving_ = std::thread([server = server_, log = log_] {
    try {
      server->serve();
    } catch (const std::exception&) {
      // The port could not be listened on.
    }
    // Also reached when serve() throws, which is what releases the waiting constructor after a
    // failed start.
    log->SetListening(false);
  });
  // Asked only after listening has begun, when the socket knows its real port. On failure `port_`
  // is not assigned, and Stop() goes by that.
  if (log_->WaitUntilListening(std::chrono::seconds(10))) port_ = socket->getPort();
}

RecordingFrontEnd::~RecordingFrontEnd() { Stop(); }

std::string RecordingFrontEnd::address() const { return "127.0.0.1:" + std::to_string(port_); }

void RecordingFrontEnd::Stop() {
  // A thread already joined is not joinable, so the destructor does nothing after an explicit
  // Stop().
  if (!serving_.joinable()) return;
  // Before it listens the server has no accept loop to end; it has either
  // failed already or listens by now (the constructor waited for one or the
  // other).
  if (port_ > 0) server_->stop();
  serving_.join();
}

FrontEndEvents RecordingFrontEnd::Events() const { return log_->Events(); }

// An empty `method` selects calls of every method; connects and disconnects are left out. The
// events can be moved because Events() returns a copy.
FrontEndEvents RecordingFrontEnd::Calls(std::string_view method) const {
  FrontEndEvents calls;
  for (FrontEndEvent& event : log_->Events()) {
    if (event.kind == FrontEndEvent::Kind::kCall && (method.empty() || event.method == method)) {
      calls.push_back(std::move(event));
    }
  }
  return calls;
}

bool RecordingFrontEnd::WaitFor(const std::function<bool(const FrontEndEvents&)>& done,
                                std::chrono::milliseconds timeout) const {
  return log_->WaitFor(done, timeout);
}

// `count` is the total since the server started, not the number of new calls.
bool RecordingFrontEnd::WaitForCalls(std::string_view method, size_t count,
                                     std::chrono::milliseconds timeout) const {
  return WaitFor([&](const FrontEndEvents& events) { return CountCalls(events, method) >= count; },
                 timeout);
}

bool RecordingFrontEnd::WaitUntilAllDisconnected(size_t connections,
                                                 std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const FrontEndEvents& events) {
        size_t connected = 0;
        size_t disconnected = 0;
        for (const FrontEndEvent& event : events) {
          connected += event.kind == FrontEndEvent::Kind::kConnected;
          disconnected += event.kind == FrontEndEvent::Kind::kDisconnected;
        }
        // At least one connection is required even when `connections` is 0, since an untouched log
        // has 0 equal to 0 and would pass at once. With 2 asked for, two connects and one
        // disconnect keep waiting; a second disconnect ends it.
        return connected >= std::max<size_t>(connections, 1) && connected == disconnected;
      },
      timeout);
}

// An empty `method` is no wildcard here, unlike in Calls().
size_t CountCalls(const FrontEndEvents& events, std::string_view method) {
  size_t count = 0;
  for (const FrontEndEvent& event : events) {
    // The condition adds 1 when it holds and 0 otherwise.
    count += event.kind == FrontEndEvent::Kind::kCall && event.method == method;
  }
  return count;
}

// Joins the items of all pushes in the order they arrived. An item pushed twice appears twice, so
// a test can see repeats and later states.
std::vector<rpc::MediaItem> ItemsIn(const FrontEndEvents& events) {
  std::vector<rpc::MediaItem> items;
  for (const FrontEndEvent& call : events) {
    if (call.method == "media_item_info") {
      items.insert(items.end(), call.items.begin(), call.items.end());
    }
  }
  return items;
}

// Does the same for lists: nothing is merged, and pushes of other methods are passed over.
std::vector<rpc::MediaList> ListsIn(const FrontEndEvents& events) {
  std::vector<rpc::MediaList> lists;
  for (const FrontEndEvent& call : events) {
    if (call.method == "media_list_info") {
      lists.insert(lists.end(), call.lists.begin(), call.lists.end());
    }
  }
  return lists;
}

}  // namespace strandway::testing
