#include "front_end_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "ReportService.h"
#include "ViewService.h"
#include "engine_link.h"

namespace strandway::cli {
namespace {

using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerSocket;

// Pushes can carry a whole library: generous, but bounded, so that a broken
// length field cannot make the front end allocate without end. The answer to
// one query (kIdentifiersPerCall records, a few MiB) stays far within them,
// and within the runtime's 100 MiB a message.
constexpr int32_t kStringLimit = 64 * 1024 * 1024;
constexpr int32_t kContainerLimit = 10 * 1000 * 1000;
constexpr uint32_t kReadBuffer = 64 * 1024;
static_assert(kIdentifiersPerCall <= static_cast<size_t>(kContainerLimit));

// One instance serves every connection, and its methods may run on several threads at once. It
// therefore holds nothing but the inbox pointer.
class ViewHandler : public rpc::ViewServiceIf {
 public:
  explicit ViewHandler(std::shared_ptr<PushInbox> inbox) : inbox_(std::move(inbox)) {}

  void media_list_info(const std::vector<rpc::MediaList>& info) override {
    inbox_->Put(ListsPush{info});
  }
  void media_item_info(const std::vector<rpc::MediaItem>& info) override {
    inbox_->Put(ItemsPush{info});
  }
  void media_config_info(const rpc::Configuration& config) override {
    inbox_->Put(ConfigPush{config});
  }

 private:
  std::shared_ptr<PushInbox> inbox_;
};

// Every report becomes a ReportPush whose kind tells which one of status, number, count or text
// was filled in. The other value fields keep their defaults, so a reader has to look at kind
// first. Like ViewHandler, one instance is shared by all connection threads.
class ReportHandler : public rpc::ReportServiceIf {
 public:
  explicit ReportHandler(std::shared_ptr<PushInbox> inbox) : inbox_(std::move(inbox)) {}

  void report_status(const std::string& uuid, rpc::DownloaderStatus::type status) override {
    ReportPush push = Report(ReportPush::Kind::kStatus, uuid);
    push.status = status;
    inbox_->Put(std::move(push));
  }
  void report_progress(const std::string& uuid, double progress) override {
    Number(ReportPush::Kind::kProgress, uuid, progress);
  }
  void report_length(const std::string& uuid, int64_t length) override {
    Count(ReportPush::Kind::kLength, uuid, length);
  }
  void report_duration(const std::string& uuid, double duration) override {
    Number(ReportPush::Kind::kDuration, uuid, duration);
  }
  void report_bytesRead(const std::string& uuid, int64_t bytes) override {
    Count(ReportPush::Kind::kBytesRead, uuid, bytes);
  }
  void report_timeStamp(const std::string& uuid, double timestamp) override {
    Number(ReportPush::Kind::kTimeStamp, uuid, timestamp);
  }
  void report_error(const std::string& uuid, const std::string& error) override {
    ReportPush push = Report(ReportPush::Kind::kError, uuid);
    push.text = error;
    inbox_->Put(std::move(push));
  }

 private:
  static ReportPush Report(ReportPush::Kind kind, const std::string& uuid) {
    ReportPush push;
    push.kind = kind;
    push.uuid = uuid;
    return push;
  }
  void Number(ReportPush::Kind kind, const std::string& uuid, double value) {
    ReportPush push = Report(kind, uuid);
    push.number = value;
    inbox_->Put(std::move(push));
  }
  void Count(ReportPush::Kind kind, const std::string& uuid, int64_t value) {
    ReportPush push = Report(kind, uuid);
    push.count = value;
    inbox_->Put(std::move(push));
  }

  std::shared_ptr<PushInbox> inbox_;
};

// Buffered transports that read a large push in large pieces, not in the
// default 512 bytes.
class LargeBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  // The size given here applies to the write buffer as well as the read buffer.
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override {
    return std::make_shared<apache::thrift::transport::TBufferedTransport>(transport, kReadBuffer);
  }
};

// Tells the inbox about connections, and the starting thread when the
// server listens (or gave up).
class ServerEvents : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ServerEvents(std::shared_ptr<PushInbox> inbox) : inbox_(std::move(inbox)) {}

  // serve() calls this once the socket is listening and before it accepts a connection, so a true
  // result means the port is already bound.
  void preServe() override { Settle(true); }
  // The returned pointer would be handed back to deleteContext; no state is kept per connection,
  // so null will do.
  void* createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    inbox_->Put(ConnectionPush{true});
    return nullptr;
  }
  void deleteContext(void*, std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    inbox_->Put(ConnectionPush{false});
  }

  // The first call decides. After a normal run the serving thread calls Settle(false) too, which
  // changes nothing because preServe has already settled on true. When listening failed, that same
  // call is the first one and wakes the starting thread at once instead of leaving it to its
  // timeout.
  void Settle(bool listening) {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    listening_ = listening;
    changed_.notify_all();
  }
  // Gives false on a timeout as well, since listening_ starts out false; the caller cannot tell a
  // slow start from a failed one.
  bool WaitUntilSettled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return settled_; });
    return listening_;
  }

 private:
  std::shared_ptr<PushInbox> inbox_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool settled_ = false;    // guarded by mu_
  bool listening_ = false;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<FrontEndServer>> FrontEndServer::Start(std::shared_ptr<PushInbox> inbox) {
  std::unique_ptr<FrontEndServer> server(new FrontEndServer());
  auto events = std::make_shared<ServerEvents>(inbox);
  std::shared_ptr<TServerSocket> socket;
  try {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    // The multiplexed processor picks the service by the name that prefixes each call, so these
    // two strings have to match the names the caller uses.
    processor->registerProcessor("ViewService", std::make_shared<rpc::ViewServiceProcessor>(
                                                    std::make_shared<ViewHandler>(inbox)));
    processor->registerProcessor("ReportService", std::make_shared<rpc::ReportServiceProcessor>(
                                                      std::make_shared<ReportHandler>(inbox)));
    // Port 0 lets the system choose a free port; the real number exists only after the socket is
    // bound.
    socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
    // The runtime asks the system to hold a connection back from accept
    // until its first bytes arrive (or a second has passed). The engine
    // connects at registration and sends nothing until it has something to
    // push, so the registration would seem to take a second.
    socket->setListenCallback([](THRIFT_SOCKET fd) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &off, sizeof off);
    });
    // Non-strict reading also accepts messages without the protocol's version header, while
    // replies are written with it.
    auto protocols = std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>(
        kStringLimit, kContainerLimit, /*strict_read=*/false, /*strict_write=*/true);
    auto transports = std::make_shared<LargeBufferedTransportFactory>();
    server->server_ = std::make_shared<TThreadedServer>(processor, socket, transports, protocols);
    // Has to be set before the thread starts serving, or preServe would be missed and Start would
    // wait out its timeout.
    server->server_->setServerEventHandler(events);
  } catch (const std::exception& e) {
    return Status::Error(std::string("Cannot set up the front end's server: ") + e.what());
  }
  // The thread holds its own references to the server and the events, so both outlive whatever
  // Start does. The catch matters because an exception that leaves a thread's function ends the
  // process.
  server->serving_ = std::thread([tserver = server->server_, events] {
    try {
      tserver->serve();
    } catch (const std::exception&) {
      // Could not listen: the starting thread hears it through Settle.
    }
    events->Settle(false);
  });
  if (!events->WaitUntilSettled(std::chrono::seconds(10))) {
    // Failed to listen (the task is ending), or still trying: asked to end.
    server->server_->stop();
    // A std::thread destroyed while joinable ends the process. Once joined here, the destructor's
    // Stop finds nothing left to do.
    server->serving_.join();
    return Status::Error("Cannot listen on 127.0.0.1 for the engine's pushes.");
  }
  // Read only after the wait succeeded: before listening the socket would still report the
  // requested 0.
  server->port_ = socket->getPort();
  return server;
}

FrontEndServer::~FrontEndServer() { Stop(); }

std::string FrontEndServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FrontEndServer::Stop() {
  // Covers a second Stop, and also an object dropped by Start when setup threw: its thread never
  // ran and server_ may still be null.
  if (!serving_.joinable()) return;
  server_->stop();
  serving_.join();
}

}  // namespace strandway::cli
