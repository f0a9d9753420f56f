/*
 * Writers change the queue or a flag under one mutex and notify once it is released, so a woken
 * taker need not wait for the lock. Take tests the interrupt, then the wake-up, then the queue.
 */
#include "push_inbox.h"

#include <utility>

namespace strandway::cli {

void PushInbox::Put(Push push) {
  {
    std::lock_guard lock(mu_);
    pushes_.push_back(std::move(push));
  }
  changed_.notify_all();
}

void PushInbox::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

bool PushInbox::interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

void PushInbox::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
}

void PushInbox::Discard() {
  std::lock_guard lock(mu_);
  pushes_.clear();
}

PushInbox::Taken PushInbox::Take(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return interrupted_ || woken_ || !pushes_.empty(); });
  Taken taken;
  // The flag stays set, unlike woken_ below, so after an interrupt queued pushes are no longer
  // handed out.
  if (interrupted_) {
    taken.end = End::kInterrupted;
  } else if (woken_) {
    woken_ = false;
    taken.end = End::kWoken;
  } else if (!pushes_.empty()) {
    taken.end = End::kPush;
    taken.push = std::move(pushes_.front());
    pushes_.pop_front();
  }
  return taken;
}

}  // namespace strandway::cli
