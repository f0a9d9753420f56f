#include "hopper/transfer_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace strandway::hopper {
namespace {

using std::chrono::milliseconds;

// A download whose transfers reach `rate_first` bytes a millisecond together
// while kConcurrentTransfers run and `rate_most` while more run, observed
// every 100 ms for `length`, its jobs all started at `drained_at` (if ever).
// Returns the count at the end.
int CountAfter(int64_t rate_first, int64_t rate_most, milliseconds length,
               std::optional<milliseconds> drained_at = std::nullopt) {
  TransferCount count;
  const auto start = TransferCount::Clock::time_point{} + std::chrono::hours(1);
  for (milliseconds at{0}; at <= length; at += milliseconds(100)) {
    if (drained_at && at >= *drained_at) count.Drained();
    const int64_t rate = count.Current() == kConcurrentTransfers ? rate_first : rate_most;
    count.Observe(at == milliseconds(0) ? 0 : rate * 100, start + at);
  }
  return count.Current();
}

TEST(TransferCountTest, MoreTransfersAreKeptOnlyWhenTheyRaiseTheRate) {
  struct Case {
    std::string name;
    int64_t rate_first, rate_most;
    milliseconds length;
    std::optional<milliseconds> drained_at;
    int expected;
  };
  const Case cases[] = {
      {"each connection limited", 1000, 2000, milliseconds(10000), std::nullopt,
       kMostConcurrentTransfers},
      {"a quarter more is enough", 1000, 1300, milliseconds(10000), std::nullopt,
       kMostConcurrentTransfers},
      {"a full link", 1000, 1000, milliseconds(10000), std::nullopt, kConcurrentTransfers},
      {"a little more is not worth it", 1000, 1200, milliseconds(10000), std::nullopt,
       kConcurrentTransfers},
      {"slower with more", 1000, 500, milliseconds(10000), std::nullopt, kConcurrentTransfers},
      {"still trying", 1000, 2000, milliseconds(3000), std::nullopt, kMostConcurrentTransfers},
      {"first measure not over", 1000, 2000, milliseconds(1500), std::nullopt,
       kConcurrentTransfers},
      {"drained during the trial", 1000, 2000, milliseconds(10000), milliseconds(3000),
       kConcurrentTransfers},
      {"drained before a measure", 1000, 2000, milliseconds(10000), milliseconds(1000),
       kConcurrentTransfers},
      {"drained after the decision", 1000, 2000, milliseconds(10000), milliseconds(6000),
       kMostConcurrentTransfers},
      {"nothing received", 0, 0, milliseconds(10000), std::nullopt, kConcurrentTransfers},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountAfter(c.rate_first, c.rate_most, c.length, c.drained_at), c.expected) << c.name;
  }
}

TEST(TransferCountTest, TheAddedTransfersAreMeasuredOnlyOnceConnected) {
  // The settling time after the switch brings nothing (connections being
  // made), then the rate doubles: kept, though the trial's whole time would
  // show less than a quarter more.
  TransferCount count;
  auto at = TransferCount::Clock::time_point{} + std::chrono::hours(1);
  count.Observe(1, at);
  while (count.Current() == kConcurrentTransfers) {
    at += milliseconds(100);
    count.Observe(100000, at);
  }
  for (milliseconds waited{0}; waited < TransferCount::kSettle; waited += milliseconds(100)) {
    at += milliseconds(100);
    count.Observe(0, at);
  }
  EXPECT_EQ(count.TakeNews(), "4 transfers at once brought 1.0 MB/s: trying 8");
  for (milliseconds measured{0}; measured <= TransferCount::kMeasure;
       measured += milliseconds(100)) {
    at += milliseconds(100);
    count.Observe(200000, at);
  }
  EXPECT_EQ(count.Current(), kMostConcurrentTransfers);
  EXPECT_EQ(count.TakeNews(), "8 transfers at once brought 2.0 MB/s: keeping 8");
  EXPECT_EQ(count.TakeNews(), "");
}

}  // namespace
}  // namespace strandway::hopper
