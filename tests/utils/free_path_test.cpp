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

  const std::string first = dir.path() + "/" + long_name;
  Result<std::string> limited =
      ChooseFreePath(first, WithinNameLimit(Numbered(first), "list-uuid", ""));
  ASSERT_TRUE(limited.ok()) << limited.status().message();
  EXPECT_EQ(limited.value(), dir.path() + "/list-uuid-1");
}

}  // namespace
}  // namespace strandway
