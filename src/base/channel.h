#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace strandway {

// A queue between tasks with a fixed capacity. Send blocks while the queue is
// full; with capacity 0 it is a hand-off: Send returns only once a receiver
// has taken the value. Receive blocks until a value arrives or the channel is
// closed and drained. Close wakes every waiter; values sent before Close are
// still received, sends after it fail. Thread-safe; not copyable.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Returns false, dropping `value`, when the channel is closed before the
  // value could be queued (or, for a hand-off, taken).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    // Waiting senders queue up behind each other in the order they arrived.
    uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return closed_ || (ticket == serving_ && HasRoom()); });
    if (closed_) return false;
    ++serving_;
    items_.push_back(std::move(value));
    uint64_t number = ++pushed_;
    changed_.notify_all();
    if (capacity_ == 0) {
      // A hand-off completes when the receiver has taken this very value.
      changed_.wait(lock, [&] { return taken_ >= number || closed_; });
      if (taken_ < number) {
        // Closed before anyone took it: withdraw it.
        items_.pop_back();
        --pushed_;
        return false;
      }
    }
    return true;
  }

  // Returns the next value, or nothing once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Like Receive, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Returns a value if one is ready now; never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // REQUIRES: mu_ held.
  bool HasRoom() const {
    if (capacity_ == 0) return items_.empty();
    return items_.size() < capacity_;
  }

  // REQUIRES: mu_ held.
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  uint64_t next_ticket_ = 0;       // guarded by mu_
  uint64_t serving_ = 0;           // guarded by mu_
  uint64_t pushed_ = 0;            // guarded by mu_
  uint64_t taken_ = 0;             // guarded by mu_
};

}  // namespace strandway
