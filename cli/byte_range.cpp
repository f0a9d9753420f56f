/*
 * Turns parsed byte ranges into one inclusive span within the file; the answer stays unsatisfiable
 * until both ends are set.
 */
#include "byte_range.h"

namespace strandway::cli {

RangeChoice ChooseRange(const std::vector<std::pair<int64_t, int64_t>>& ranges, uint64_t size) {
  RangeChoice choice;
  if (ranges.size() != 1) return choice;
  const auto [first, last] = ranges.front();
  choice.kind = RangeChoice::Kind::kUnsatisfiable;
  if (size == 0 || (first < 0 && last < 0)) return choice;
  if (first < 0) {
    // The last `last` bytes.
    if (last == 0) return choice;
    const uint64_t tail = static_cast<uint64_t>(last);
    // With a size of 1000, a tail of 200 gives bytes 800 to 999, and a tail of 5000 gives 0 to
    // 999.
    choice.first = tail >= size ? 0 : size - tail;
    choice.last = size - 1;
  } else {
    if (static_cast<uint64_t>(first) >= size || (last >= 0 && last < first)) return choice;
    choice.first = static_cast<uint64_t>(first);
    choice.last =
        last < 0 || static_cast<uint64_t>(last) >= size ? size - 1 : static_cast<uint64_t>(last);
  }
  choice.kind = RangeChoice::Kind::kPart;
  return choice;
}

}  // namespace strandway::cli
