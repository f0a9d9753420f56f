#include "hopper/transfer_count.h"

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
      since_ = now;
      return;
    case Phase::kSettling:
      if (now - since_ < kSettle) return;
      phase_ = Phase::kTrial;
      since_ = now;
      bytes_ = 0;
      return;
    case Phase::kTrial:
      bytes_ += bytes;
      if (now - since_ < kMeasure) return;
      phase_ = Phase::kDecided;
      if (Rate(bytes_, now - since_) < first_rate_ * kLeastGain) current_ = kConcurrentTransfers;
      return;
    case Phase::kDecided:
      return;
  }
}

void TransferCount::Drained() {
  if (phase_ == Phase::kDecided) return;
  // A trial cut short falls back: nothing showed that the added transfers
  // pay, and no job is left for them anyway.
  phase_ = Phase::kDecided;
  current_ = kConcurrentTransfers;
}

}  // namespace strandway::hopper
