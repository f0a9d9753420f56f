/*
 * Checks the path helpers in two groups. JoinPath, AbsPath and FolderOf are compared with tables
 * of paths, without creating anything on disk. Exists and MakeFolders work on real files in a
 * scratch folder made afresh by each test that needs one. The rule behind the Exists tests is that
 * false means surely absent: a path that cannot be checked counts as existing.
 */
#include "utils/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace strandway {
namespace {

TEST(PathsTest, JoinCleans) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    std::string want;
  };
  // In "dots", the single dots vanish and "old/.." cancels out, which leaves /srv/movies/a.mp4. A
  // second part that starts with a separator is appended, unlike with the / operator of
  // std::filesystem, which would drop "/srv" and give "/etc". Surplus dot-dots are kept after a
  // relative start but dropped at the root.
  const Case cases[] = {
      {"plain", "/srv/movies", "a.mp4", "/srv/movies/a.mp4"},
      {"trailing separator", "/srv/movies/", "a.mp4", "/srv/movies/a.mp4"},
      {"doubled separators", "/srv//movies", "sub//a.mp4", "/srv/movies/sub/a.mp4"},
      {"dots", "/srv/./movies/old/..", "./a.mp4", "/srv/movies/a.mp4"},
      {"empty second adds nothing", "/srv/movies/", "", "/srv/movies"},
      {"empty first", "", "movies/a", "movies/a"},
      {"both empty", "", "", ""},
      {"second starting with a separator stays inside", "/srv", "/etc", "/srv/etc"},
      {"relative first", "movies", "a", "movies/a"},
      {"dot-dot past a relative start stays", "movies", "../../a", "../a"},
      {"dot-dot at the root", "/", "../a", "/a"},
      {"the root alone", "/", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinPath(c.first, c.second), c.want);
  }
}

TEST(PathsTest, AbsoluteResolvesAgainstTheWorkingDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"absolute stays", "/srv/movies", "/srv/movies"},
      {"absolute is cleaned", "/srv/./movies//x/../", "/srv/movies"},
      {"relative", "movies/a", cwd + "/movies/a"},
      {"empty is the working directory", "", cwd},
      {"dot is the working directory", ".", cwd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AbsPath(c.path), c.want);
  }
}

TEST(PathsTest, ExistsIsFalseOnlyForNothingThere) {
  testing::ScratchDir dir;
  const std::string file = dir.path() + "/file";
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before Exists looks at it.
  std::ofstream(file) << "x";
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_FALSE(Exists(dir.path() + "/missing"));
  EXPECT_FALSE(Exists(dir.path() + "/missing/below"));
}

TEST(PathsTest, ExistsIsTrueWhenThePathCannotBeChecked) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  testing::ScratchDir dir;
  const std::string closed = dir.path() + "/closed";
  std::filesystem::create_directory(closed);
  // Without search permission on the folder, looking up a name inside fails with a permission
  // error instead of "not found". Exists then has to answer true, although the file is not there.
  std::filesystem::permissions(closed, std::filesystem::perms::none);
  EXPECT_TRUE(Exists(closed + "/missing"));
  // Let the scratch folder remove it.
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
}

TEST(PathsTest, ExistsIsTrueForPathsNoFileSystemCanTake) {
  testing::ScratchDir dir;
  // Cut at its NUL, the path would name the scratch folder itself, or a
  // missing file: neither answer is about this path.
  EXPECT_TRUE(Exists(dir.path() + std::string("/\0missing", 9)));
  // The length 9 counts the NUL: "/missing" has 8 characters. Without it, the string would end at
  // the NUL and name an ordinary missing file.
  EXPECT_TRUE(Exists(dir.path() + std::string("/missing\0", 9)));
  // Common file systems take names of at most 255 bytes, so this one fails as too long and not as
  // missing.
  EXPECT_TRUE(Exists(dir.path() + "/" + std::string(300, 'x')));
}

TEST(PathsTest, FolderOfSplitsAtTheLastSeparatorOfThePlatform) {
  using platform::OsFamily;
  struct Case {
    const char* name;
    std::string path;
    OsFamily family;
    std::string want;
  };
  // A path without a separator lies in ".", while one just below the root gives an empty folder,
  // so that folder, "/" and name still join to the original path.
  const Case cases[] = {
      {"slash", "/srv/movies/a.mp4", OsFamily::kPosix, "/srv/movies"},
      {"no separator", "a.mp4", OsFamily::kPosix, "."},
      {"backslash is a name character on POSIX", "movies/a\\b.mp4", OsFamily::kPosix, "movies"},
      {"backslash on Windows", "C:\\movies\\a.mp4", OsFamily::kWindows, "C:\\movies"},
      {"the last of either on Windows", "C:\\movies/sub\\a.mp4", OsFamily::kWindows,
       "C:\\movies/sub"},
      {"slash on Windows", "C:/movies/a.mp4", OsFamily::kWindows, "C:/movies"},
      {"just below the root", "/a.mp4", OsFamily::kPosix, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FolderOf(c.path, c.family), c.want);
  }
}

TEST(PathsTest, MakeFoldersCreatesTheMissingFoldersWithTheGivenPermissions) {
  namespace fs = std::filesystem;
  testing::ScratchDir dir;
  const std::string kept = dir.path() + "/kept";
  fs::create_directory(kept);
  // The mode is set explicitly because the umask shapes what create_directory gives. It differs
  // from the owner_all passed to MakeFolders, so a change to the existing folder would show.
  fs::permissions(kept, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);

  ASSERT_TRUE(MakeFolders(kept + "/a/b", fs::perms::owner_all).ok());
  EXPECT_EQ(fs::status(kept + "/a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept + "/a/b").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_all | fs::perms::group_all)
      << "an existing folder keeps its permissions";
  EXPECT_TRUE(MakeFolders(kept + "/a/b", fs::perms::owner_all).ok()) << "already there";

  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_FALSE(MakeFolders(dir.path() + "/file", fs::perms::owner_all).ok());
  // Here a file stands where a parent folder is needed, so nothing can be created below it.
  EXPECT_FALSE(MakeFolders(dir.path() + "/file/below", fs::perms::owner_all).ok());
  EXPECT_FALSE(MakeFolders("", fs::perms::owner_all).ok());
}

}  // namespace
}  // namespace strandway
