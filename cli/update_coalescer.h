#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace strandway::cli {

// Decides when the changes of each thing (a download, the configuration)
// are passed on: a change is due at once when the thing's last update went
// out at least `interval` ago, else when that much time has passed since;
// changes in between are one update. So each thing gets at most one update
// per interval, and none waits longer than the interval. Time is given by
// the caller. Not thread-safe.
class UpdateCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UpdateCoalescer(std::chrono::milliseconds interval) : interval_(interval) {}

  // `key` changed.
  void Mark(const std::string& key);
  // The keys whose update is due at `now`, in key order; they count as
  // passed on at `now`.
  std::vector<std::string> TakeDue(Clock::time_point now);
  // When the next update falls due; nothing while no change waits.
  std::optional<Clock::time_point> NextDue() const;
  // Forgets every change and when each update went out.
  void Clear();

 private:
  Clock::time_point DueAt(const std::string& key) const;

  const std::chrono::milliseconds interval_;
  std::set<std::string> changed_;
  // When each key's last update went out, kept for an interval.
  std::map<std::string, Clock::time_point> sent_;
};

}  // namespace strandway::cli
