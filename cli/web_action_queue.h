#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/status.h"
#include "web_action.h"

namespace strandway::cli {

// Carries the web page's actions from the server's tasks to the task that
// talks with the engine, and its answer back: a server task submits an
// action and waits, bounded, for the outcome; the engine's task takes the
// actions waiting, carries each out, and settles it. An action not taken
// within the bound is withdrawn, so that nothing is done that the page was
// told failed. Thread-safe.
class WebActionQueue {
 public:
  // `wake` is called (without a lock held) when an action arrives, to draw
  // the engine's task's attention.
  explicit WebActionQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // One submitted action, as the engine's task holds it.
  class Ticket {
   public:
    const WebAction& action() const { return action_; }
    // Claims the action for carrying out; false when its submitter has
    // withdrawn it (then it must be dropped).
    bool Claim();
    // The outcome, for the submitter.
    void Settle(Status outcome);

   private:
    friend class WebActionQueue;
    explicit Ticket(WebAction action) : action_(std::move(action)) {}

    WebAction action_;
    std::mutex mu_;
    std::condition_variable settled_;
    bool claimed_ = false;           // guarded by mu_
    bool withdrawn_ = false;         // guarded by mu_
    std::optional<Status> outcome_;  // guarded by mu_
  };

  // Submits `action` and waits for its outcome. When the engine's task has
  // not claimed it within `claim_bound`, it is withdrawn and the outcome is
  // an error; once claimed, the wait lasts at most `settle_bound` more.
  Status Submit(WebAction action, std::chrono::milliseconds claim_bound,
                std::chrono::milliseconds settle_bound);

  // True when actions wait to be taken.
  bool Waiting() const;
  // The actions waiting, oldest first.
  std::deque<std::shared_ptr<Ticket>> TakeAll();

 private:
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Ticket>> waiting_;  // guarded by mu_
};

}  // namespace strandway::cli
