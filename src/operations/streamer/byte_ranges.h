#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace strandway {

// A half-open range of bytes of a file, [begin, end).
struct ByteRange {
  int64_t begin = 0;
  int64_t end = 0;

  int64_t size() const { return end - begin; }
  bool operator==(const ByteRange&) const = default;
};

// A set of byte ranges of a file, kept merged: ranges that overlap or touch
// become one. Not thread-safe.
class ByteRanges {
 public:
  ByteRanges() = default;
  explicit ByteRanges(const std::vector<ByteRange>& ranges);

  // Adds [begin, end); an empty or reversed range adds nothing.
  void Add(int64_t begin, int64_t end);
  void Add(const ByteRange& range) { Add(range.begin, range.end); }

  // The ranges, in order, none empty, none touching another.
  std::vector<ByteRange> Ranges() const;
  // The bytes the set holds.
  int64_t Covered() const { return covered_; }
  // True when the set holds every byte of [0, length).
  bool Complete(int64_t length) const;
  // The ranges of [0, length) the set lacks, in order.
  std::vector<ByteRange> Missing(int64_t length) const;

 private:
  std::map<int64_t, int64_t> ranges_;  // begin -> end
  int64_t covered_ = 0;
};

// Where to split `range` between two connections: its middle, rounded down
// to a multiple of `align` when that leaves both halves non-empty.
int64_t SplitPoint(const ByteRange& range, int64_t align);

}  // namespace strandway
