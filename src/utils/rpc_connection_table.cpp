/*
 * Lists connections under one mutex, while their wait times are atomics set without it. An entry
 * shut down to make room stays listed, counted in closing_, until Remove erases it.
 */
#include "utils/rpc_connection_table.h"

#include "utils/platform/sockets.h"

namespace strandway {

std::shared_ptr<RpcConnectionTable::Entry> RpcConnectionTable::Add(intptr_t socket,
                                                                   Clock::time_point now) {
  std::shared_ptr<Entry> entry(new Entry(socket));
  entry->StartWaiting(now);
  std::lock_guard lock(mu_);
  entries_[entry.get()] = entry;
  return entry;
}

void RpcConnectionTable::Remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  if (entries_.erase(entry.get()) == 0) return;
  // Otherwise Open would subtract an entry the map no longer holds.
  if (entry->closing_) --closing_;
}

bool RpcConnectionTable::CloseLongestWaiting() {
  std::lock_guard lock(mu_);
  Entry* longest = nullptr;
  // Starting at INT64_MAX with a strict comparison skips connections busy with a call; of waits
  // since 500 and 300, 300 wins.
  int64_t longest_since = Entry::kNotWaiting;
  for (const auto& [key, entry] : entries_) {
    if (entry->closing_) continue;
    const int64_t since = entry->waiting_since_.load(std::memory_order_relaxed);
    if (since < longest_since) {
      longest = entry.get();
      longest_since = since;
    }
  }
  if (longest == nullptr) return false;
  // Keeps the next call from picking this entry again before its removal.
  longest->closing_ = true;
  ++closing_;
  // Under the lock: the entry is listed, so its task has not closed the
  // socket yet and the number still names this connection.
  platform::ShutdownSocket(longest->socket_);
  return true;
}

size_t RpcConnectionTable::Open() const {
  std::lock_guard lock(mu_);
  return entries_.size() - closing_;
}

}  // namespace strandway
