/*
 * Checks a set of half-open byte ranges: how added ranges merge, which gaps are left below a given
 * length, and where one range is cut in two. An end is the first byte not included, so {0, 5} and
 * {5, 10} meet without a gap.
 */
#include "operations/streamer/byte_ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace strandway {
namespace {

using ::testing::ElementsAre;

TEST(ByteRangesTest, AddedRangesMergeWhereTheyOverlapOrTouch) {
  struct Case {
    const char* name;
    std::vector<ByteRange> added;
    std::vector<ByteRange> want;
  };
  const Case cases[] = {
      {"apart", {{10, 20}, {0, 5}}, {{0, 5}, {10, 20}}},
      {"touching", {{0, 5}, {5, 10}}, {{0, 10}}},
      {"overlapping", {{0, 6}, {4, 10}}, {{0, 10}}},
      {"bridging several", {{0, 2}, {4, 6}, {8, 10}, {1, 9}}, {{0, 10}}},
      {"inside", {{0, 10}, {3, 4}}, {{0, 10}}},
      {"empty and reversed add nothing", {{5, 5}, {7, 6}}, {}},
      {"in any order", {{8, 10}, {0, 2}, {2, 8}}, {{0, 10}}},
  };
  // The expected ranges are sorted and disjoint, so their sizes add up to the covered count:
  // "apart" gives 5 + 10 = 15.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRanges ranges(c.added);
    EXPECT_EQ(ranges.Ranges(), c.want);
    int64_t covered = 0;
    for (const ByteRange& range : c.want) covered += range.size();
    EXPECT_EQ(ranges.Covered(), covered);
  }
}

TEST(ByteRangesTest, MissingIsWhatTheLengthHasBeyondTheRanges) {
  ByteRanges ranges({{10, 20}, {30, 40}});
  EXPECT_THAT(ranges.Missing(50),
              ElementsAre(ByteRange{0, 10}, ByteRange{20, 30}, ByteRange{40, 50}));
  // A length that ends inside a range cuts off what lies beyond: 35 falls in {30, 40}, so no gap
  // follows it.
  EXPECT_THAT(ranges.Missing(35), ElementsAre(ByteRange{0, 10}, ByteRange{20, 30}));
  EXPECT_FALSE(ranges.Complete(40));
  ranges.Add(0, 10);
  ranges.Add(20, 30);
  EXPECT_TRUE(ranges.Complete(40));
  EXPECT_TRUE(ranges.Missing(40).empty());
  EXPECT_FALSE(ranges.Complete(41));
  EXPECT_TRUE(ByteRanges().Missing(0).empty());
}

TEST(ByteRangesTest, SplitPointsLeaveTwoHalves) {
  EXPECT_EQ(SplitPoint({0, 100}, 1), 50);
  // The middle, 5000, is moved down to a multiple of 4096.
  EXPECT_EQ(SplitPoint({0, 10000}, 4096), 4096);
  EXPECT_EQ(SplitPoint({4096, 5000}, 4096), 4548) << "no aligned point inside: the middle";
  // No multiple lies inside, so 10 + 3 / 2 gives 11.
  EXPECT_EQ(SplitPoint({10, 13}, 4096), 11);
}

}  // namespace
}  // namespace strandway
