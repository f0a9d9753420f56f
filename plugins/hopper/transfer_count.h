#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace strandway::hopper {

// Transfers at once when a download begins.
inline constexpr int kConcurrentTransfers = 4;
// Transfers at once when more are found to be faster.
inline constexpr int kMostConcurrentTransfers = 8;

// How many transfers a download runs at once. It begins with
// kConcurrentTransfers and measures the rate they reach together; then it
// tries kMostConcurrentTransfers and keeps them when they are faster by at
// least a quarter. A server that limits the rate of each connection is thus
// read over more connections, while a link that the first transfers fill
// keeps to them. Decides once per download; a measure that the download's
// end cuts short decides nothing.
class TransferCount {
 public:
  using Clock = std::chrono::steady_clock;

  // How long each count is measured, and how long the added transfers have
  // to connect before their measure begins.
  static constexpr std::chrono::milliseconds kMeasure{2000};
  static constexpr std::chrono::milliseconds kSettle{500};

  int Current() const { return current_; }

  // `bytes` more were received by `now`. Called with 0 too, so that a
  // measure ends on time when nothing arrives.
  void Observe(int64_t bytes, Clock::time_point now);
  // The download has no more jobs to start: fewer transfers than the count
  // run from now on, so what they reach measures nothing.
  void Drained();
  // What the count has tried or decided since the last call, for the log
  // ("4 transfers at once brought 26.2 MB/s: trying 8"); empty when nothing.
  std::string TakeNews();

 private:
  enum class Phase { kWaiting, kFirst, kSettling, kTrial, kDecided };

  Phase phase_ = Phase::kWaiting;
  int current_ = kConcurrentTransfers;
  Clock::time_point since_;
  int64_t bytes_ = 0;
  double first_rate_ = 0;  // bytes a second with kConcurrentTransfers
  std::string news_;
};

}  // namespace strandway::hopper
