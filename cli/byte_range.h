#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace strandway::cli {

// The part of a file that a request's "Range: bytes=..." asks for, as the
// web server answers it.
struct RangeChoice {
  enum class Kind {
    kWhole,          // no range, or several: the whole file (200)
    kPart,           // bytes first to last, both included (206)
    kUnsatisfiable,  // nothing of the file (416)
  };
  Kind kind = Kind::kWhole;
  uint64_t first = 0;
  uint64_t last = 0;
};

// Chooses for a file of `size` bytes from `ranges` as parsed from the
// header: (first, last) each -1 when not given, so (N, -1) is from N to the
// end and (-1, N) the last N bytes. One range is kept within the file (a
// last byte beyond the end is the end); one that begins beyond the end, asks
// for no byte, or is of an empty file cannot be satisfied. Several ranges
// get the whole file.
RangeChoice ChooseRange(const std::vector<std::pair<int64_t, int64_t>>& ranges, uint64_t size);

}  // namespace strandway::cli
