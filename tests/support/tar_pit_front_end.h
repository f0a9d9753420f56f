#pragma once

#include <string>

namespace strandway::testing {

// A front end that registers and then neither accepts nor reads: its
// listening socket on the loopback interface takes a connection or two into
// its backlog, with a small receive buffer, and leaves connection attempts
// beyond that unanswered. What is written to it soon fills the connection.
class TarPitFrontEnd {
 public:
  TarPitFrontEnd();
  ~TarPitFrontEnd();
  TarPitFrontEnd(const TarPitFrontEnd&) = delete;
  TarPitFrontEnd& operator=(const TarPitFrontEnd&) = delete;

  bool listening() const { return port_ > 0; }
  std::string address() const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
};

}  // namespace strandway::testing
