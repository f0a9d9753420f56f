#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "push.h"

namespace strandway::cli {

// The pushes received from the engine, in arrival order, between the front
// end's server tasks (which put) and the command on the main thread (which
// takes). Also carries the user's interrupt: once Interrupt is called, every
// wait ends at once; and wake-ups, for a taker that has other work too.
// Thread-safe.
class PushInbox {
 public:
  using Clock = std::chrono::steady_clock;

  enum class End { kPush, kTimedOut, kInterrupted, kWoken };
  struct Taken {
    End end = End::kTimedOut;
    Push push;  // for kPush
  };

  void Put(Push push);
  // Ends every present and later wait with kInterrupted.
  void Interrupt();
  bool interrupted() const;
  // Ends the present wait, or the next one, with kWoken (once): another
  // thread has work for the taker.
  void Wake();
  // Drops the pushes not taken yet: those a server that has stopped left
  // behind. A wake-up and the interrupt stay.
  void Discard();

  // The oldest push not yet taken, waiting for one until `deadline`; a
  // wake-up comes first.
  Taken Take(Clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Push> pushes_;   // guarded by mu_
  bool interrupted_ = false;  // guarded by mu_
  bool woken_ = false;        // guarded by mu_
};

}  // namespace strandway::cli
