#pragma once

#include <chrono>
#include <string>

namespace strandway::testing {

// A plain TCP connection to a port on the loopback interface, for tests that
// need to see exactly which bytes a server sends and when it closes.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the peer is gone.
  bool Send(const std::string& bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the peer closed (or reset) the connection
  };
  // Reads until the peer closes or nothing arrives for `quiet` (bounded by
  // ten times `quiet` overall).
  Received ReadUntilClosed(std::chrono::milliseconds quiet = std::chrono::seconds(5));
  // Reads until what came holds `part`, the peer closes, or `bound` has
  // passed; for answers on a connection that stays open.
  Received ReadUntil(const std::string& part, std::chrono::milliseconds bound);

 private:
  int fd_ = -1;
};

}  // namespace strandway::testing
