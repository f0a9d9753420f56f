#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "strandway_types.h"

namespace apache::thrift::protocol {
class TProtocol;
}
namespace apache::thrift::transport {
class TMemoryBuffer;
class TSocket;
}  // namespace apache::thrift::transport

namespace strandway {

// How long one write of pushes may take to one front end. A front end that
// stays connected but stops reading fills its connection; without a bound,
// the write would wait for ever, holding every later push to that front end.
inline constexpr std::chrono::milliseconds kPushWriteTimeout = std::chrono::seconds(5);
// How long connecting to a front end may take, at registration and when a
// push reconnects: an address that swallows connection attempts must not
// hold the caller for ever.
inline constexpr std::chrono::milliseconds kClientConnectTimeout = std::chrono::seconds(3);
// A write that the front end does not take is looked at again this often,
// so that Abandon ends it soon.
inline constexpr std::chrono::milliseconds kWriteSlice = std::chrono::milliseconds(100);

// The connection to one registered front end's RPC server. One TCP
// connection and one binary protocol carry the calls of two services,
// "ViewService" and "ReportService", each with a sequence counter of its own
// (its first call carries 1). Every call is one-way: nothing is ever read.
//
// Each call is written whole, within the write time-out, or the connection is
// closed: a call cut short is never followed by another call on the same
// connection. A closed connection is connected again by Open. Thread-safe;
// calls are written one at a time.
class MixedClient {
 public:
  // Resolves `addr` ("host:port") and connects to it within
  // `connect_timeout`. Each later call must be written within
  // `write_timeout`.
  static Result<std::unique_ptr<MixedClient>> Dial(
      const std::string& addr, std::chrono::milliseconds connect_timeout = kClientConnectTimeout,
      std::chrono::milliseconds write_timeout = kPushWriteTimeout);
  ~MixedClient();
  MixedClient(const MixedClient&) = delete;
  MixedClient& operator=(const MixedClient&) = delete;

  // True while the connection is connected on the engine's side; it does not
  // tell whether the front end is still there.
  bool IsOpen() const;
  // Connects again within the connect time-out, logging "MixedClient
  // reopen", unless the connection is open and the front end has not closed
  // its end (a front end never writes on it: anything to read there is its
  // end). Without that look, the first push after a front end went away
  // would be taken by the system and lost. True when it connected anew.
  // Fails when connecting fails, and at once when the client was closed with
  // Close or given up with Abandon.
  Result<bool> Open();
  // Closes the connection for good: the client is being discarded, and a
  // push that still holds it must not bring the connection back. Closing
  // twice is harmless. Waits for a write in progress, which Abandon cuts
  // short.
  void Close();
  // Makes a write in progress give up within kWriteSlice and every later
  // call and Open fail; the caller closes the client then. Never waits, and
  // may be called from any thread.
  void Abandon();

  // ViewService. Items and lists lacking their metadata or settings are
  // refused with an error, and nothing is written.
  Status MediaListInfo(const std::vector<rpc::MediaList>& info);
  Status MediaItemInfo(const std::vector<rpc::MediaItem>& info);
  Status MediaConfigInfo(const rpc::Configuration& config);
  // Makes the calls that `calls` makes on this client (and only those: the
  // caller keeps others out, as the front end's one sender does), then
  // writes them together, in order, as one write within the write time-out.
  // A call refused within it leaves the others in. The first error of the
  // write is returned; a refused call's error is returned by that call.
  Status Batch(const std::function<void()>& calls);
  // How many bytes the calls of the batch being made have so far; 0 outside
  // a batch.
  size_t BatchedBytes() const;

  // ReportService.
  Status ReportStatus(const std::string& uuid, rpc::DownloaderStatus::type status);
  Status ReportProgress(const std::string& uuid, double progress);
  Status ReportLength(const std::string& uuid, int64_t length);
  Status ReportDuration(const std::string& uuid, double duration);
  Status ReportBytesRead(const std::string& uuid, int64_t bytes);
  Status ReportTimeStamp(const std::string& uuid, double timestamp);
  Status ReportError(const std::string& uuid, const std::string& error);

 private:
  // The calls of one service: its protocol on the shared connection and its
  // own sequence counter.
  struct ServiceClient {
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    int32_t seq_id = 0;
  };

  MixedClient(std::shared_ptr<apache::thrift::transport::TSocket> socket,
              std::chrono::milliseconds write_timeout);

  // Writes one call of `client`'s service with the argument record `args`.
  template <class Args>
  Status Call(ServiceClient& client, const char* method, const Args& args);
  // Writes the buffered calls to the connection within the write time-out;
  // on failure closes the connection. REQUIRES: mu_ held.
  Status FlushLocked();
  // Whether the front end closed its end of the open connection.
  bool EndedByFrontEndLocked() const;
  // Drops what was buffered after its first `size` bytes. REQUIRES: mu_ held.
  void TruncateLocked(uint32_t size);

  const std::chrono::milliseconds write_timeout_;
  mutable std::mutex mu_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;  // guarded by mu_
  // Every call is put together here first and written to the socket whole;
  // in a batch, every call of the batch.
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer_;  // guarded by mu_
  bool batching_ = false;                                             // guarded by mu_
  ServiceClient view_;                                                // guarded by mu_
  ServiceClient report_;                                              // guarded by mu_
  bool closed_for_good_ = false;                                      // guarded by mu_
  std::atomic<bool> abandoned_{false};
};

}  // namespace strandway
