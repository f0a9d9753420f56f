/*
 * Holds back repeated changes by key: Mark collects them in a set, so duplicates merge, and
 * TakeDue moves the due ones from changed_ to sent_, whose times DueAt adds the interval to for
 * both TakeDue and NextDue.
 */
#include "update_coalescer.h"

namespace strandway::cli {

void UpdateCoalescer::Mark(const std::string& key) { changed_.insert(key); }

UpdateCoalescer::Clock::time_point UpdateCoalescer::DueAt(const std::string& key) const {
  auto sent = sent_.find(key);
  // A key with no recorded update is due from the earliest possible time, hence at once.
  return sent == sent_.end() ? Clock::time_point::min() : sent->second + interval_;
}

std::vector<std::string> UpdateCoalescer::TakeDue(Clock::time_point now) {
  // Keys whose last update is an interval old no longer hold anything back.
  for (auto it = sent_.begin(); it != sent_.end();) {
    it = it->second + interval_ <= now ? sent_.erase(it) : std::next(it);
  }
  std::vector<std::string> due;
  for (auto it = changed_.begin(); it != changed_.end();) {
    if (DueAt(*it) <= now) {
      due.push_back(*it);
      // With a 500 ms interval, a key taken now and marked again 100 ms later waits another 400
      // ms.
      sent_[*it] = now;
      it = changed_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::optional<UpdateCoalescer::Clock::time_point> UpdateCoalescer::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const std::string& key : changed_) {
    const Clock::time_point at = DueAt(key);
    if (!next || at < *next) next = at;
  }
  return next;
}

void UpdateCoalescer::Clear() {
  changed_.clear();
  sent_.clear();
}

}  // namespace strandway::cli
