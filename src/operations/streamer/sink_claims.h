#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace strandway {

// Makes sure that a file is written by one transfer at a time. A download
// paused and started again at once gets a new transfer (often of a new
// streamer) while the old one may still be finishing its last piece; both
// appending to the file would write bytes twice. The new transfer claims the
// file first and waits for the old one to let go. Process-wide; thread-safe.
class SinkClaim {
 public:
  // Claims `path`, waiting while another transfer holds it. The wait ends,
  // unclaimed, when `give_up` returns true (it is asked every `poll`).
  SinkClaim(std::string path, const std::function<bool()>& give_up,
            std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // Lets the file go.
  ~SinkClaim();
  SinkClaim(const SinkClaim&) = delete;
  SinkClaim& operator=(const SinkClaim&) = delete;

  // True when the file is this transfer's.
  bool held() const { return held_; }

 private:
  const std::string path_;
  bool held_ = false;
};

}  // namespace strandway
