#include "utils/free_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace strandway {
namespace {

using ::testing::HasSubstr;

// Candidates made by appending the number to the first one, as playlist
// folders are.
NextCandidate Numbered(const std::string& first) {
  return [first](const std::string&, int n) { return first + std::to_string(n); };
}

TEST(FreePathTest, TakenAndReservedPathsAreSkipped) {
  testing::ScratchDir dir;
  const std::string music = dir.path() + "/Music";
  std::filesystem::create_directory(music);
  std::filesystem::create_directory(music + "1");

  Result<std::string> found = FindFreePath(music, Numbered(music));
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found.value(), music + "2");
  EXPECT_EQ(ChooseFreePath(music, Numbered(music)).value(), music + "2");
  // Reserved now, though not made.
  EXPECT_EQ(ChooseFreePath(music, Numbered(music)).value(), music + "3");
  EXPECT_EQ(FindFreePath(music, Numbered(music)).value(), music + "4");
}

// Names that can never be free: one cut short at a NUL to a name that exists,
// and one longer than a file name may be. Each search ends; the name limit
// gives the long one a free name.
TEST(FreePathTest, SearchesAmongNamesThatCanNeverBeFreeEnd) {
  testing::ScratchDir dir;
  std::ofstream(dir.path() + "/abc") << "taken";
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string first;
  };
  const Case cases[] = {
      {"a NUL after an existing name", dir.path() + std::string("/abc\0def", 8)},
      {"150 e-acutes, 300 bytes", dir.path() + "/" + long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    NextCandidate counted = [&](const std::string& previous, int n) {
      ++made;
      return Numbered(c.first)(previous, n);
    };
    for (bool choose : {false, true}) {
      Result<std::string> path =
          choose ? ChooseFreePath(c.first, counted) : FindFreePath(c.first, counted);
      ASSERT_FALSE(path.ok());
      EXPECT_THAT(path.status().message(), HasSubstr("No free name for " + c.first));
    }
    EXPECT_EQ(made, 2 * (kMaxFreePathCandidates - 1));
  }

  // Numbered within the limit, the long name is cut to give a free one.
  const std::string first = dir.path() + "/" + long_name;
  Result<std::string> limited = ChooseFreePath(first, NumberedCandidates(first, ""));
  ASSERT_TRUE(limited.ok()) << limited.status().message();
  EXPECT_EQ(limited.value(), dir.path() + "/" + long_name.substr(0, 254) + "1");
}

TEST(FreePathTest, CandidatesAreNumberedFromTheFirstNameAndFitTheLimit) {
  std::string euros;  // 3,000 characters of 3 bytes each
  for (int i = 0; i < 3000; ++i) euros += "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string first;
    std::string suffix;
    int n;
    size_t name_bytes;
    std::string want;
  };
  const Case cases[] = {
      {"the number before the extension", "/m/Title.mp4", ".mp4", 1, 255, "/m/Title1.mp4"},
      {"never grown from the one before", "/m/Title.mp4", ".mp4", 12, 255, "/m/Title12.mp4"},
      {"only the extension at the end", "/m/big.mp4.mp4", ".mp4", 1, 255, "/m/big.mp41.mp4"},
      {"the folder never changes", "/m/old.mp4 clips/Clip.mp4", ".mp4", 2, 255,
       "/m/old.mp4 clips/Clip2.mp4"},
      {"a folder of a list", "/m/Music", "", 2, 255, "/m/Music2"},
      {"a name without the extension", "/m/clip.webm", ".mp4", 3, 255, "/m/clip.webm3"},
      {"a long name only cut", "/m/" + euros + ".mp4", ".mp4", 0, 255,
       "/m/" + euros.substr(0, 249) + ".mp4"},
      {"a long name cut for its number", "/m/" + euros + ".mp4", ".mp4", 12, 239,
       "/m/" + euros.substr(0, 231) + "12.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = c.n == 0 ? "" : std::to_string(c.n);
    EXPECT_EQ(NumberedName(c.first, number, c.suffix, c.name_bytes), c.want);
    if (c.n > 0) {
      EXPECT_EQ(NumberedCandidates(c.first, c.suffix, c.name_bytes)("x", c.n), c.want);
    }
  }
}

// A download writes into "<path>.part" until it is whole: its name is taken.
TEST(FreePathTest, AnUnfinishedDownloadTakesItsName) {
  testing::ScratchDir dir;
  const std::string clip = dir.path() + "/clip";
  std::ofstream(clip + ".part") << "half";
  Result<std::string> chosen = ChooseFreePath(clip, Numbered(clip));
  ASSERT_TRUE(chosen.ok()) << chosen.status().message();
  EXPECT_EQ(chosen.value(), clip + "1");
}

}  // namespace
}  // namespace strandway
