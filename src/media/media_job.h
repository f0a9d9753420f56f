#pragma once

#include <functional>

// What the caller of a media operation (a merge, a conversion) gives it to
// end it early and to follow it.
namespace strandway {

// The error text of a media operation that ended because its job was stopped.
inline constexpr char kMediaJobStopped[] = "The media job was stopped";

// Either function may be empty. Both are called on the thread that runs the
// operation, never after the operation has returned.
struct MediaJob {
  // Asked between packets and from FFmpeg's interrupt callback while it
  // reads or writes: once it answers true, the operation ends within a second
  // with Status::Error(kMediaJobStopped) and leaves no output file behind.
  std::function<bool()> stopped;
  // The fraction done, 0..1, by the timestamp reached against the source's
  // duration: now and then while the operation runs, and 1 once it succeeded.
  std::function<void(double)> progress;
};

}  // namespace strandway
