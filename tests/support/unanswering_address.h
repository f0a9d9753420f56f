#pragma once

#include <string>

namespace strandway::testing {

// An address on the loopback interface where connection attempts are neither
// accepted nor refused: a listening socket whose queue of waiting
// connections is kept full, so that every further attempt goes unanswered
// until the caller gives up.
class UnansweringAddress {
 public:
  UnansweringAddress();
  ~UnansweringAddress();
  UnansweringAddress(const UnansweringAddress&) = delete;
  UnansweringAddress& operator=(const UnansweringAddress&) = delete;

  bool ready() const { return port_ > 0; }
  std::string address() const;

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

// An address on the loopback interface that nobody listens on: connection
// attempts are refused at once.
std::string RefusingAddress();

}  // namespace strandway::testing
