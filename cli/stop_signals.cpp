#include "stop_signals.h"

#include <pthread.h>

#include <utility>

namespace strandway::cli {
namespace {

// Sent by the destructor to end the waiting thread.
constexpr int kEndSignal = SIGUSR1;

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  sigaddset(&signals_, kEndSignal);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  waiter_ = std::thread([this] { Run(); });
}

StopSignals::~StopSignals() {
  ending_ = true;
  pthread_kill(waiter_.native_handle(), kEndSignal);
  waiter_.join();
}

void StopSignals::Run() {
  for (;;) {
    int received = 0;
    if (sigwait(&signals_, &received) != 0) continue;
    if (ending_) return;
    if (received == kEndSignal) continue;
    try {
      on_stop_();
    } catch (...) {
      // Nothing may leave this thread; the next signal tries again.
    }
  }
}

}  // namespace strandway::cli
