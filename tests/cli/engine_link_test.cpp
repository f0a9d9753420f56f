// How the command line's calls to the engine are cut to what the engine
// accepts.

#include "cli/engine_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace strandway::cli {
namespace {

// Every identifier goes in one piece, in order, and no piece is longer than
// the engine takes (its container limit is 100,000).
TEST(EngineLinkTest, LongListsOfIdentifiersGoInPiecesTheEngineAccepts) {
  static_assert(kIdentifiersPerCall <= 100000);
  struct Case {
    size_t count;
    size_t per_piece;
    size_t pieces;
  };
  for (const Case& c : std::vector<Case>{{0, 5000, 0},
                                         {1, 5000, 1},
                                         {5000, 5000, 1},
                                         {5001, 5000, 2},
                                         {150000, kIdentifiersPerCall, 30},
                                         {7, 3, 3},
                                         {2, 0, 2}}) {
    std::vector<std::string> uuids;
    for (size_t i = 0; i < c.count; ++i) uuids.push_back(std::to_string(i));
    const std::vector<std::vector<std::string>> pieces = InPieces(uuids, c.per_piece);
    EXPECT_EQ(pieces.size(), c.pieces) << c.count << " by " << c.per_piece;
    std::vector<std::string> joined;
    for (const std::vector<std::string>& piece : pieces) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), std::max<size_t>(c.per_piece, 1));
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, uuids) << c.count << " by " << c.per_piece;
  }
}

// Tests make the pieces smaller through the environment, never larger.
TEST(EngineLinkTest, TheEnvironmentCanMakeThePiecesSmaller) {
  struct Case {
    const char* variable;
    size_t per_call;
  };
  for (const Case& c : std::vector<Case>{{nullptr, kIdentifiersPerCall},
                                         {"1000", 1000},
                                         {"1", 1},
                                         {"0", kIdentifiersPerCall},
                                         {"-5", kIdentifiersPerCall},
                                         {"12x", kIdentifiersPerCall},
                                         {"", kIdentifiersPerCall},
                                         {"99999999", kIdentifiersPerCall}}) {
    EXPECT_EQ(IdentifiersPerCall(c.variable), c.per_call) << (c.variable ? c.variable : "unset");
  }
}

}  // namespace
}  // namespace strandway::cli
