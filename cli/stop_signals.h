#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace strandway::cli {

// Turns the user's interrupt (Ctrl+C), a closed terminal and a termination
// request into calls of `on_stop`, made on a thread of its own, so that the
// command ends its waits and unregisters from the engine before it exits.
//
// Construct it in main before any other thread starts: it blocks those
// signals in the calling thread, and threads made later inherit that. The
// destructor ends the thread.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Run();

  std::function<void()> on_stop_;
  sigset_t signals_;
  std::atomic<bool> ending_{false};
  std::thread waiter_;
};

}  // namespace strandway::cli
