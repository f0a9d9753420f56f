#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "operations/refresh_requests.h"

namespace strandway::testing {

// Takes the engine's own refresh requests (RequestRefresh) while it lives and
// records them. A request taken counts as queued or running until the test
// ends it (Done); no other refresh is ever pending.
class RefreshRequestRecorder {
 public:
  RefreshRequestRecorder() : state_(std::make_shared<State>()) {
    RefreshRequestSink sink;
    sink.put_unless_pending = [state = state_](const std::string& uuid) {
      std::lock_guard lock(state->mu);
      if (state->pending.count(uuid) > 0) return false;
      state->pending.insert(uuid);
      state->asked.push_back(uuid);
      state->changed.notify_all();
      return true;
    };
    sink.pending = [state = state_](const std::string& uuid) {
      std::lock_guard lock(state->mu);
      return state->pending.count(uuid) > 0;
    };
    ConnectRefreshRequests(this, std::move(sink));
  }
  ~RefreshRequestRecorder() { DisconnectRefreshRequests(this); }
  RefreshRequestRecorder(const RefreshRequestRecorder&) = delete;
  RefreshRequestRecorder& operator=(const RefreshRequestRecorder&) = delete;

  std::vector<std::string> Asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }
  // The refresh asked for `uuid` is over.
  void Done(const std::string& uuid) {
    std::lock_guard lock(state_->mu);
    state_->pending.erase(uuid);
  }
  // Waits at most `bound` until `uuid` has been asked for.
  bool WaitFor(const std::string& uuid,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] {
      return std::find(state_->asked.begin(), state_->asked.end(), uuid) != state_->asked.end();
    });
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::set<std::string> pending;
  };
  std::shared_ptr<State> state_;
};

}  // namespace strandway::testing
