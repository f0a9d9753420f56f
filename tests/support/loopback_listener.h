#pragma once

namespace strandway::testing {

// A listening TCP socket on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
  int fd = -1;  // -1 when it could not be made
  int port = 0;
};

// Listens with room for `backlog` waiting connections; a `receive_buffer`
// above 0 sets the buffer size that accepted connections inherit. The
// caller closes `fd`.
LoopbackListener ListenOnLoopback(int backlog, int receive_buffer = 0);

}  // namespace strandway::testing
