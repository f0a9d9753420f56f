#include "hopper/stream_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace strandway::hopper {
namespace {

TEST(StreamRoomTest, EstimatesTheBytesToComeFromTheBitRateElseFromTheSegmentsMeasured) {
  struct Case {
    const char* name;
    TrackToCome track;
    int64_t bytes;
    bool from_bit_rate;
  };
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      // A first start: 8 Mbit/s for 10 s, nothing measured.
      {"bit rate times duration", {8'000'000, 10.0, 10, 0, 0}, 10'000'000, true},
      // The bit rate wins over the segments measured, and counts only what
      // is still to come on a resume.
      {"a resume by the bit rate", {800'000, 2.5, 2, 4, 50}, 250'000, true},
      // No bit rate: the first segment's size times the segments to come.
      {"first segment times count", {0, 9.0, 9, 1, 1000}, 9000, false},
      // A resume: the mean of the complete segments.
      {"a resume by the segments", {0, 2.0, 2, 4, 4002}, 2001, false},
      // A bit rate without durations tells nothing; the segments do.
      {"bit rate without durations", {8'000'000, 0.0, 3, 1, 700}, 2100, false},
      {"nothing known", {0, 10.0, 10, 0, 0}, 0, false},
      {"a bit rate and no segment measured without durations", {8'000'000, 0.0, 3, 0, 0}, 0, false},
      {"nothing to come", {8'000'000, 0.0, 0, 6, 6000}, 0, false},
      {"a figure too large", {kMost, 1e12, 5, 0, 0}, kMost, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BytesEstimate estimate = EstimateBytesToCome(c.track);
    EXPECT_EQ(estimate.bytes, c.bytes);
    if (estimate.bytes > 0) {
      EXPECT_EQ(estimate.from_bit_rate, c.from_bit_rate);
    }
  }
  EXPECT_EQ(EstimateWords({1, true}), " (an estimate from the stream's bit rate)");
  EXPECT_EQ(EstimateWords({1, false}), " (an estimate from the size of its segments)");
}

}  // namespace
}  // namespace strandway::hopper
