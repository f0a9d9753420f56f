/*
 * Checks that a part map survives the trip to disk and back, and that damaged, foreign or
 * inconsistent bytes are refused. A sample with two separate ranges is saved, loaded and compared
 * by total, validator and ranges. The damage cases start mostly from that sample's encoding and
 * spoil it in one way each. Saving goes through a sibling file ending in ".tmp", which the tests
 * look for as a leftover and block to force a failure.
 */
#include "operations/streamer/part_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/engine_process.h"
#include "support/scratch_dir.h"

namespace strandway {
namespace {

PartMap Sample() {
  PartMap map(100 << 20, {FileValidator::Kind::kETag, "\"abc\""});
  map.done().Add(0, 4096);
  // The second argument is an end, not a length: 50 MiB plus 60 MiB would pass the total of 100
  // MiB, and such a map does not load.
  map.done().Add(50 << 20, 60 << 20);
  return map;
}

TEST(PartMapTest, SavedMapsLoadAsTheyWere) {
  testing::ScratchDir dir;
  const std::string path = PartMapPath(dir.path() + "/movie.mp4");
  EXPECT_EQ(path, dir.path() + "/movie.mp4.part-map");
  const PartMap map = Sample();
  ASSERT_TRUE(map.Save(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  Result<PartMap> loaded = PartMap::Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded.value().total(), map.total());
  EXPECT_EQ(loaded.value().validator(), map.validator());
  EXPECT_EQ(loaded.value().done().Ranges(), map.done().Ranges());

  // A later save replaces it whole.
  PartMap later = Sample();
  // Fills the gap between the two ranges, so a stale file from the first save would fail the
  // comparison.
  later.done().Add(4096, 50 << 20);
  ASSERT_TRUE(later.Save(path).ok());
  EXPECT_EQ(PartMap::Load(path).value().done().Ranges(), later.done().Ranges());
}

// Every way a map can be unfit vouches for nothing: each must fail to load.
TEST(PartMapTest, TornForeignOrInconsistentMapsDoNotLoad) {
  testing::ScratchDir dir;
  const std::string good = Sample().Encode();
  std::string flipped = good;
  // The size stays the same, so the content has to give the change away.
  flipped[20] ^= 0x01;
  // The encoding is whole here; just the end, 1001 against a total of 1000, is wrong.
  PartMap past_end(1000, {});
  past_end.done().Add(0, 1001);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"torn in the middle", good.substr(0, good.size() / 2)},
      {"torn before the checksum", good.substr(0, good.size() - 1)},
      {"a byte changed", flipped},
      {"trailing bytes", good + "x"},
      {"another kind of file", std::string(good.size(), 'a')},
      {"no length", PartMap(0, {}).Encode()},
      {"a range past the length", past_end.Encode()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/map";
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // load.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(PartMap::Load(path).ok());
  }
  EXPECT_FALSE(PartMap::Load(dir.path() + "/missing").ok());
}

TEST(PartMapTest, AFailedSaveLeavesThePreviousMap) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/movie.mp4.part-map";
  ASSERT_TRUE(Sample().Save(path).ok());
  // The temporary file cannot be made where a folder stands in its way.
  std::filesystem::create_directory(path + ".tmp");
  // A total of 5 tells this map from the sample's 100 MiB.
  PartMap other(5, {});
  EXPECT_FALSE(other.Save(path).ok());
  EXPECT_EQ(PartMap::Load(path).value().total(), Sample().total());
}

}  // namespace
}  // namespace strandway
