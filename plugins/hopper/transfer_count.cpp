#include "hopper/transfer_count.h"

#include <fmt/format.h>

#include <utility>

namespace strandway::hopper {
namespace {

constexpr double kLeastGain = 1.25;

double Rate(int64_t bytes, TransferCount::Clock::duration elapsed) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

void TransferCount::Observe(int64_t bytes, Clock::time_point now) {
  switch (phase_) {
    case Phase::kWaiting:
      // The first measure begins once bytes arrive, the connections made;
      // it counts the bytes that arrive after it began.
      if (bytes == 0) return;
      phase_ = Phase::kFirst;
      since_ = now;
      bytes_ = 0;
      return;
    case Phase::kFirst:
      bytes_ += bytes;
      if (now - since_ < kMeasure) return;
      first_rate_ = Rate(bytes_, now - since_);
      phase_ = Phase::kSettling;
      current_ = kMostConcurrentTransfers;
      news_ = fmt::format("{} transfers at once brought {:.1f} MB/s: trying {}",
                          kConcurrentTransfers, first_rate_ / 1e6, kMostConcurrentTransfers);
      since_ = now;
      return;
    case Phase::kSettling:
      if (now - since_ < kSettle) return;
      phase_ = Phase::kTrial;
      since_ = now;
      bytes_ = 0;
      return;
    case Phase::kTrial: {
      bytes_ += bytes;
      if (now - since_ < kMeasure) return;
      phase_ = Phase::kDecided;
      const double rate = Rate(bytes_, now - since_);
      if (rate < first_rate_ * kLeastGain) current_ = kConcurrentTransfers;
      news_ = fmt::format("{} transfers at once brought {:.1f} MB/s: {} {}",
                          kMostConcurrentTransfers, rate / 1e6,
                          current_ == kConcurrentTransfers ? "back to" : "keeping", current_);
      return;
    }
    case Phase::kDecided:
      return;
  }
}

void TransferCount::Drained() {
  if (phase_ == Phase::kDecided) return;
  // A trial cut short falls back: nothing showed that the added transfers
  // pay, and no job is left for them anyway.
  if (current_ != kConcurrentTransfers) {
    news_ =
        fmt::format("the last segments came before {} transfers at once were measured: back to {}",
                    kMostConcurrentTransfers, kConcurrentTransfers);
  }
  phase_ = Phase::kDecided;
  current_ = kConcurrentTransfers;
}

std::string TransferCount::TakeNews() { return std::exchange(news_, std::string()); }

}  // namespace strandway::hopper
