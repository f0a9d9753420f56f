#pragma once

#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "utils/rpc_connection_table.h"

namespace strandway {

// The most RPC connections the engine keeps open at once. Front ends hold a
// few each; the bound keeps idle or hostile peers from taking every
// descriptor and a task each.
inline constexpr size_t kRpcMaxConnections = 256;

// How the RPC port treats its connections.
struct RpcConnectionLimits {
  size_t max_connections = kRpcMaxConnections;
  // A connection whose peer sends nothing for this long while the engine
  // waits for it is closed (the receive and send time-out of every
  // connection).
  std::chrono::milliseconds idle_limit{60000};
  // The pause before accepting again after the process or the system ran
  // out of descriptors or memory.
  std::chrono::milliseconds accept_pause{100};
};

// The RPC port's listening socket. Beyond the runtime's server socket it
// - closes at once every connection whose peer belongs to another user than
//   the engine's, or whose owner cannot be told (one log line per refused
//   peer, at most kRefusalLines in any kRefusalWindow);
// - keeps at most `max_connections` connections: for one more, the one that
//   has waited longest for its peer is closed; when every one is in the
//   middle of a call, the new one is closed instead;
// - gives every connection the idle limit as its receive and send time-out;
// - goes on accepting after the process or the system ran out of
//   descriptors or memory (closing the longest waiting connection to free
//   one) after a short pause, and after a connection went away before it
//   was taken. Other accept failures end the accept loop.
// interrupt() ends a waiting accept and a pause at once. Used by the
// runtime's server: listen, accept and close on its serving task, interrupt
// from any task.
class RpcServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  static constexpr int kRefusalLines = 10;
  static constexpr std::chrono::seconds kRefusalWindow{10};

  RpcServerSocket(const std::string& host, int port, RpcConnectionLimits limits);
  ~RpcServerSocket() override;

  void interrupt() override;
  void close() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;

 private:
  class RefusalLog;

  bool Stopping() const;
  // Waits for the accept pause, or less when interrupted.
  void Pause();
  // Makes room for one more connection; false when none could be made.
  bool MakeRoom();

  const RpcConnectionLimits limits_;
  const std::shared_ptr<RpcConnectionTable> table_;
  const std::unique_ptr<RefusalLog> refusals_;
  bool short_of_resources_ = false;  // used by the accept task only

  mutable std::mutex mu_;
  std::condition_variable interrupted_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace strandway
