#include "support/tar_pit_front_end.h"

#include <unistd.h>

#include "support/loopback_listener.h"

namespace strandway::testing {

TarPitFrontEnd::TarPitFrontEnd() {
  // The smallest backlog and buffer: nothing is ever taken out of either.
  LoopbackListener listener = ListenOnLoopback(1, 4096);
  listen_fd_ = listener.fd;
  if (listen_fd_ >= 0) port_ = listener.port;
}

TarPitFrontEnd::~TarPitFrontEnd() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string TarPitFrontEnd::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace strandway::testing
