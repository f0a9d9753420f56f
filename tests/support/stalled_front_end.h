#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strandway::testing {

// A front end that stays connected but never reads: it accepts every
// connection on the loopback interface and leaves what arrives unread, with
// small receive buffers, so that a sender soon finds the connection full.
// Accepts on a task of its own until destroyed.
class StalledFrontEnd {
 public:
  StalledFrontEnd();
  ~StalledFrontEnd();
  StalledFrontEnd(const StalledFrontEnd&) = delete;
  StalledFrontEnd& operator=(const StalledFrontEnd&) = delete;

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const;

  // Waits until at least `count` connections were accepted.
  bool WaitForAccepted(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Drained {
    std::string bytes;
    bool closed = false;  // the sender closed the connection
  };
  // Reads the `index`th accepted connection (from 0), once it is accepted,
  // until the sender closes it or `timeout` passes.
  Drained Drain(size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void AcceptLoop();

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written to end the accept loop
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable accepted_changed_;
  std::vector<int> accepted_;  // guarded by mu_
  std::thread accepting_;
};

}  // namespace strandway::testing
