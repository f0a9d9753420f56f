#pragma once

#include <cstddef>
#include <ostream>

namespace strandway::cli {

// Where a command writes, and what kind of place its output is.
struct Console {
  std::ostream& out;
  std::ostream& err;
  // Standard output is a terminal that can redraw lines in place.
  bool terminal = false;
  // The terminal's columns (80 when unknown).
  size_t width = 80;
  // The terminal's lines (24 when unknown).
  size_t height = 24;
};

// Exit statuses of the command line (the help and the README list them).
inline constexpr int kExitOk = 0;
// A download failed, an identifier or address was refused, or the engine
// did not answer.
inline constexpr int kExitFailed = 1;
// The command line was not understood.
inline constexpr int kExitUsage = 2;
// The engine is not running (or could not be registered with), or stopped
// during the command.
inline constexpr int kExitNoEngine = 3;
// Ended by the user (Ctrl+C) or a termination request.
inline constexpr int kExitInterrupted = 130;

}  // namespace strandway::cli
