#include "utils/rpc_server_socket.h"

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <climits>

#include "base/log.h"
#include "utils/platform/platform.h"
#include "utils/platform/sockets.h"

namespace strandway {

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

int Milliseconds(std::chrono::milliseconds duration) {
  return static_cast<int>(std::clamp<int64_t>(duration.count(), 1, INT_MAX));
}

// An accepted connection, listed in the table from its accept until it is
// closed, and marking when it waits for its peer.
class ConnectionSocket : public apache::thrift::transport::TSocket {
 public:
  ConnectionSocket(intptr_t socket, std::shared_ptr<RpcConnectionTable> table)
      : TSocket(static_cast<THRIFT_SOCKET>(socket)),
        table_(std::move(table)),
        entry_(table_->Add(socket, RpcConnectionTable::Clock::now())) {}

  ~ConnectionSocket() override { table_->Remove(entry_); }

  uint32_t read(uint8_t* buffer, uint32_t length) override {
    entry_->StartWaiting(RpcConnectionTable::Clock::now());
    struct Done {
      RpcConnectionTable::Entry& entry;
      ~Done() { entry.StopWaiting(); }
    } done{*entry_};
    return TSocket::read(buffer, length);
  }

  void close() override {
    // Before the descriptor is closed, so that the table never shuts down a
    // number that already names another file.
    table_->Remove(entry_);
    TSocket::close();
  }

 private:
  const std::shared_ptr<RpcConnectionTable> table_;
  const std::shared_ptr<RpcConnectionTable::Entry> entry_;
};

}  // namespace

// At most kRefusalLines lines about refused peers in any kRefusalWindow; the
// number left out is told in the next line. Used by the accept task only.
class RpcServerSocket::RefusalLog {
 public:
  void Refused(const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kRefusalWindow) {
      window_start_ = now;
      lines_ = 0;
    }
    if (lines_ >= kRefusalLines) {
      ++left_out_;
      return;
    }
    ++lines_;
    if (left_out_ == 0) {
      log::Line("RPC connection refused: peer", peer);
    } else {
      log::Line("RPC connection refused: peer", peer, "(and", std::to_string(left_out_),
                "more refused before, not logged)");
      left_out_ = 0;
    }
  }

 private:
  std::chrono::steady_clock::time_point window_start_{};
  int lines_ = 0;
  int64_t left_out_ = 0;
};

RpcServerSocket::RpcServerSocket(const std::string& host, int port, RpcConnectionLimits limits)
    : TServerSocket(host, port),
      limits_(limits),
      table_(std::make_shared<RpcConnectionTable>()),
      refusals_(std::make_unique<RefusalLog>()) {
  // Accepted connections stay open when the server stops.
  setInterruptableChildren(false);
}

RpcServerSocket::~RpcServerSocket() = default;

void RpcServerSocket::interrupt() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  interrupted_.notify_all();
  // Wakes a waiting accept; the descriptor itself is closed by close(), on
  // the serving task, under the same lock. (The server interrupts only once
  // listen() has returned.)
  THRIFT_SOCKET listening = getSocketFD();
  if (listening != THRIFT_INVALID_SOCKET) platform::ShutdownSocket(listening);
}

void RpcServerSocket::close() {
  std::lock_guard lock(mu_);
  TServerSocket::close();
}

bool RpcServerSocket::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void RpcServerSocket::Pause() {
  std::unique_lock lock(mu_);
  interrupted_.wait_for(lock, limits_.accept_pause, [this] { return stopping_; });
}

bool RpcServerSocket::MakeRoom() {
  while (table_->Open() >= limits_.max_connections) {
    if (!table_->CloseLongestWaiting()) return false;
  }
  return true;
}

std::shared_ptr<TTransport> RpcServerSocket::acceptImpl() {
  for (;;) {
    if (Stopping()) throw TTransportException(TTransportException::INTERRUPTED);
    const platform::AcceptedSocket accepted = platform::AcceptConnection(getSocketFD());
    if (Stopping()) {
      if (accepted.socket >= 0) platform::CloseSocket(accepted.socket);
      throw TTransportException(TTransportException::INTERRUPTED);
    }
    if (accepted.socket < 0) {
      if (!platform::AcceptMayRecover(accepted.error)) {
        throw TTransportException(TTransportException::UNKNOWN,
                                  "accept: " + platform::ErrorText(accepted.error));
      }
      if (platform::AcceptOutOfResources(accepted.error)) {
        // One line when the shortage begins and one when it ends.
        if (!short_of_resources_) {
          log::Line("RPC server cannot accept:", platform::ErrorText(accepted.error),
                    "- closing the longest idle connection and trying again");
          short_of_resources_ = true;
        }
        table_->CloseLongestWaiting();
        Pause();
      }
      continue;
    }
    if (short_of_resources_) {
      log::Line("RPC server accepts again");
      short_of_resources_ = false;
    }
    const platform::LoopbackPeer peer = platform::LoopbackPeerOwner(accepted.socket);
    if (peer.owner != platform::PeerOwner::kOwnUser) {
      platform::CloseSocket(accepted.socket);
      refusals_->Refused(peer.description);
      continue;
    }
    if (!MakeRoom()) {
      platform::CloseSocket(accepted.socket);
      log::Line("RPC connection closed: all", std::to_string(limits_.max_connections),
                "connections are in the middle of a call");
      continue;
    }
    auto connection = std::make_shared<ConnectionSocket>(accepted.socket, table_);
    connection->setRecvTimeout(Milliseconds(limits_.idle_limit));
    connection->setSendTimeout(Milliseconds(limits_.idle_limit));
    return connection;
  }
}

}  // namespace strandway
