/*
 * Keeps one set of claimed paths for the process: the constructor inserts its path or waits, and
 * the destructor erases it and wakes the waiters.
 */
#include "operations/streamer/sink_claims.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace strandway {
namespace {

struct Claims {
  std::mutex mu;
  std::condition_variable released;
  std::unordered_set<std::string> paths;  // guarded by mu
};

Claims& GetClaims() {
  // Never deleted, so a claim released while the process ends still finds its mutex.
  static auto* claims = new Claims();
  return *claims;
}

}  // namespace

SinkClaim::SinkClaim(std::string path, const std::function<bool()>& give_up,
                     std::chrono::milliseconds poll)
    : path_(std::move(path)) {
  Claims& claims = GetClaims();
  std::unique_lock lock(claims.mu);
  for (;;) {
    if (claims.paths.insert(path_).second) {
      held_ = true;
      return;
    }
    claims.released.wait_for(lock, poll);
    // A freed path skips the question and goes back to the insert, which another waiter may win
    // first.
    if (claims.paths.count(path_) > 0) {
      // The condition is asked without the lock: it may take locks of its own.
      lock.unlock();
      const bool stop = give_up();
      lock.lock();
      if (stop) return;
    }
  }
}

SinkClaim::~SinkClaim() {
  // An abandoned wait must not erase the path, which belongs to another claim.
  if (!held_) return;
  Claims& claims = GetClaims();
  std::lock_guard lock(claims.mu);
  claims.paths.erase(path_);
  claims.released.notify_all();
}

}  // namespace strandway
