#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace strandway {

// The RPC port's open connections and how long each has waited for its
// peer, so that the accept loop can close the one that has waited longest
// when it needs room. Thread-safe: the accept task adds and closes entries,
// each connection's task marks its own waits and removes its own entry.
class RpcConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection. Its task marks the time it starts to wait for bytes
  // from the peer and the time it has them; that costs two atomic stores, no
  // lock.
  class Entry {
   public:
    void StartWaiting(Clock::time_point now) {
      waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void StopWaiting() { waiting_since_.store(kNotWaiting, std::memory_order_relaxed); }

   private:
    friend class RpcConnectionTable;
    static constexpr int64_t kNotWaiting = INT64_MAX;

    explicit Entry(intptr_t socket) : socket_(socket) {}

    const intptr_t socket_;
    // Clock ticks since the clock's epoch; kNotWaiting while the connection
    // works on a call.
    std::atomic<int64_t> waiting_since_{kNotWaiting};
    bool closing_ = false;  // guarded by the table's mu_
  };

  RpcConnectionTable() = default;
  RpcConnectionTable(const RpcConnectionTable&) = delete;
  RpcConnectionTable& operator=(const RpcConnectionTable&) = delete;

  // Lists the connection on `socket`, waiting since `now` for its first
  // call. The socket must stay open until Remove.
  std::shared_ptr<Entry> Add(intptr_t socket, Clock::time_point now);

  // Forgets the entry; call it before its socket is closed. Removing twice
  // does nothing.
  void Remove(const std::shared_ptr<Entry>& entry);

  // Shuts down the socket of the open connection that has waited longest for
  // its peer (its task then sees the end, closes it and removes it); false
  // when no open connection is waiting.
  bool CloseLongestWaiting();

  // Connections listed and not being closed.
  size_t Open() const;

 private:
  mutable std::mutex mu_;
  std::map<const Entry*, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  size_t closing_ = 0;                                      // guarded by mu_
};

}  // namespace strandway
