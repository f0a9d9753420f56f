/*
 * Checks on a real directory tree whether a path lies below a folder, and checks which texts count
 * as a UUID in canonical form. The path cases depend on where links lead, so folders, links and
 * the working directory are set up before the table is walked. LiesInside and CheckInside get the
 * same cases and must agree.
 */
#include "utils/path_inside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"
#include "support/working_dir.h"
#include "utils/text.h"

namespace strandway {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::WorkingDirectory;

TEST(LiesInsideTest, OnlyWhatIsBelowTheFolderAfterNormalisingAndFollowingLinks) {
  ScratchDir scratch;
  const std::string m = scratch.path() + "/movies";
  const std::string outside = scratch.path() + "/outside";
  fs::create_directories(m + "/list");
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  // These two lead out of the folder, one as a directory and one as a file, while "in" leads back
  // into it: what counts is where a link ends, not that it is one.
  fs::create_directory_symlink(outside, m + "/out");
  fs::create_symlink(outside + "/secret.txt", m + "/secret.mp4");
  fs::create_directory_symlink(m + "/list", m + "/in");
  // A movie folder reached through a link stays the same folder.
  fs::create_directory_symlink(m, scratch.path() + "/videos");
  // The case with relative paths resolves against this directory. Being declared after scratch,
  // the object is destroyed before it.
  WorkingDirectory inside(scratch.path());
  struct Case {
    const char* name;
    std::string folder;
    std::string path;
    bool want;
  };
  // No Clip.mp4 exists, so the answer may not depend on the file being there. Comparing text is
  // not enough either: "movies1" begins like "movies" but is a sibling, while "..1" is an ordinary
  // name and no step upwards. The last case gives its length, 11, so that the string keeps the NUL
  // and the parents after it.
  const Case cases[] = {
      {"a file in it", m, m + "/Clip.mp4", true},
      {"a file in a list not made yet", m, m + "/new/list/Clip.mp4", true},
      {"with a trailing separator", m + "/", m + "/list/", true},
      {"dots that stay inside", m, m + "/list/./../Clip.mp4", true},
      {"relative, against the working directory", "movies", "movies/Clip.mp4", true},
      {"a link that stays inside", m, m + "/in/Clip.mp4", true},
      {"through a link to the folder", scratch.path() + "/videos", m + "/Clip.mp4", true},
      {"the folder itself", m, m, false},
      {"the folder itself, cleaned", m, m + "/list/..", false},
      {"parents climbing out", m, m + "/../../../../home/u/.bashrc", false},
      {"parents of a folder not made yet", m, m + "/new/../../outside/secret.txt", false},
      {"a sibling that begins alike", m, m + "1/Clip.mp4", false},
      {"a sibling that begins alike, by dots", m, m + "/..1/x", true},
      {"a link to a folder out of it", m, m + "/out/secret.txt", false},
      {"a link to a file out of it", m, m + "/secret.mp4", false},
      {"an unrelated absolute path", m, "/etc/passwd", false},
      {"the empty path", m, "", false},
      {"the empty folder", "", m + "/Clip.mp4", false},
      {"a NUL", m, m + std::string("/a\0/../../x", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LiesInside(c.folder, c.path), c.want) << c.folder << " " << c.path;
    EXPECT_EQ(CheckInside(c.folder, c.path, "The file").ok(), c.want);
  }
  EXPECT_EQ(CheckInside(m, "/etc/passwd", "The download file").message(),
            "The download file /etc/passwd lies outside the movie folder " + m);
}

TEST(IsCanonicalUuidTest, OnlyLowerCaseHexadecimalInTheFiveGroups) {
  struct Case {
    std::string text;
    bool want;
  };
  // The groups have 8, 4, 4, 4 and 12 digits, 36 characters with the hyphens. The cases with a
  // moved hyphen and with a slash keep that length, so counting characters alone would let them
  // through.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895/e", false},
      {"../../../../home/u/.bashrc", false},
      {"", false},
      {"pl-1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCanonicalUuid(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace strandway
