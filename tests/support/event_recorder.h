#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/observer.h"

namespace strandway::testing {

// An observer that records every event it is told of, for tests that wait
// (with a bound) until the events they expect have arrived.
class EventRecorder : public Observer {
 public:
  void Notify(const Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The events named `type` so far.
  std::vector<Event> OfType(const std::string& type) const {
    std::vector<Event> found;
    for (const Event& event : Events()) {
      if (event.Type == type) found.push_back(event);
    }
    return found;
  }

  // Waits until `done` holds for the recorded events; false after `bound`.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace strandway::testing
