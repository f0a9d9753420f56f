/*
 * Keeps a file's byte ranges in a map from begin to end and merges on insertion, so the queries
 * can rely on order and on real gaps between entries. Add adjusts the running byte total together
 * with the map. SplitPoint works on a lone range and needs no set.
 */
#include "operations/streamer/byte_ranges.h"

#include <algorithm>
#include <iterator>

namespace strandway {

ByteRanges::ByteRanges(const std::vector<ByteRange>& ranges) {
  for (const ByteRange& range : ranges) Add(range);
}

void ByteRanges::Add(int64_t begin, int64_t end) {
  if (begin >= end) return;
  // The first range that ends at or after `begin` may touch it.
  auto it = ranges_.lower_bound(begin);
  // Only the nearest earlier range can reach begin, since stored ranges never touch: with [0, 10)
  // held, adding [10, 20) steps back and yields [0, 20).
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= begin) it = before;
  }
  // Swallows every range that overlaps or touches [begin, end).
  while (it != ranges_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    covered_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  ranges_.emplace(begin, end);
  covered_ += end - begin;
}

std::vector<ByteRange> ByteRanges::Ranges() const {
  std::vector<ByteRange> ranges;
  ranges.reserve(ranges_.size());
  for (const auto& [begin, end] : ranges_) ranges.push_back({begin, end});
  return ranges;
}

bool ByteRanges::Complete(int64_t length) const {
  if (length <= 0) return true;
  // After merging, only the first range can cover [0, length).
  return !ranges_.empty() && ranges_.begin()->first <= 0 && ranges_.begin()->second >= length;
}

std::vector<ByteRange> ByteRanges::Missing(int64_t length) const {
  std::vector<ByteRange> missing;
  int64_t at = 0;
  for (const auto& [begin, end] : ranges_) {
    if (begin >= length) break;
    if (begin > at) missing.push_back({at, begin});
    at = std::max(at, end);
  }
  if (at < length) missing.push_back({at, length});
  return missing;
}

int64_t SplitPoint(const ByteRange& range, int64_t align) {
  const int64_t middle = range.begin + range.size() / 2;
  if (align > 1) {
    // With align 4, [0, 10) splits at 4 instead of 5; [5, 8) keeps 6, because 4 lies before it.
    const int64_t aligned = middle - middle % align;
    if (aligned > range.begin && aligned < range.end) return aligned;
  }
  return middle;
}

}  // namespace strandway
