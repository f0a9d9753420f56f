/*
 * Provides two kinds of loopback address where a connection attempt does not succeed.
 * UnansweringAddress listens with the shortest queue and connects to itself once; both sockets
 * stay open until the destructor, because closing either would end the blockage. RefusingAddress
 * keeps nothing open and returns only the text of an address.
 */
#include "support/unanswering_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support/loopback_listener.h"

namespace strandway::testing {

UnansweringAddress::UnansweringAddress() {
  // A queue of one waiting connection, never accepted: the filler takes it.
  LoopbackListener listener = ListenOnLoopback(0);
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listener.port));
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (filler_fd_ < 0 ||
      ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  // Set only after the filler is connected, so ready() stays false when any earlier step failed.
  port_ = listener.port;
}

UnansweringAddress::~UnansweringAddress() {
  for (int fd : {filler_fd_, listen_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string UnansweringAddress::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RefusingAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, which lets bind pick a free one for getsockname to read back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A port the system just handed out and took back.
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace strandway::testing
