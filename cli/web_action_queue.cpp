/*
 * Passes actions between threads as shared tickets. Submit queues a ticket, wakes the engine's
 * side and waits on the ticket's own mutex; the other side calls TakeAll, then Claim, then Settle
 * for each ticket it carries out. Shared ownership keeps a ticket valid for Settle even after
 * Submit has timed out and returned.
 */
#include "web_action_queue.h"

#include <utility>

namespace strandway::cli {

bool WebActionQueue::Ticket::Claim() {
  std::lock_guard lock(mu_);
  if (withdrawn_) return false;
  claimed_ = true;
  return true;
}

void WebActionQueue::Ticket::Settle(Status outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  settled_.notify_all();
}

Status WebActionQueue::Submit(WebAction action, std::chrono::milliseconds claim_bound,
                              std::chrono::milliseconds settle_bound) {
  std::shared_ptr<Ticket> ticket(new Ticket(std::move(action)));
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(ticket);
  }
  wake_();
  std::unique_lock lock(ticket->mu_);
  const auto start = std::chrono::steady_clock::now();
  ticket->settled_.wait_until(lock, start + claim_bound,
                              [&] { return ticket->claimed_ || ticket->outcome_.has_value(); });
  if (!ticket->claimed_ && !ticket->outcome_) {
    // Claim checks this flag under the same mutex, so either the claim or the withdrawal wins,
    // never both.
    ticket->withdrawn_ = true;
    return Status::Error("The engine's connection is busy; nothing was done. Try again.");
  }
  // Counted from start, not from the claim: bounds of 2 s and 10 s end the wait 12 s after start.
  ticket->settled_.wait_until(lock, start + claim_bound + settle_bound,
                              [&] { return ticket->outcome_.has_value(); });
  if (!ticket->outcome_) return Status::Error("The engine did not take the request in time.");
  return *ticket->outcome_;
}

bool WebActionQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return !waiting_.empty();
}

std::deque<std::shared_ptr<WebActionQueue::Ticket>> WebActionQueue::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(waiting_, {});
}

}  // namespace strandway::cli
