/*
 * Pins down how media records turn into paths on disk: the file of an item, the folder of a list
 * and the thumbnail of an item. Each path test fills a fake library, asks for the path of a record
 * and compares the whole string. Ancestors are found in the library by identifier, so they must be
 * stored before the call, while the record asked about need not be. Titles are held as base64, and
 * one that cannot be decoded puts an error line on standard output, which some tests capture
 * around the call.
 */
#include "models/media_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "models/base64.h"
#include "support/fake_media_source.h"
#include "support/scratch_dir.h"
#include "support/working_dir.h"

namespace strandway {
namespace {

using testing::FakeMediaSource;
using testing::ScratchDir;
using testing::WorkingDirectory;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Records with kItemId are handed straight to the functions under test and are not put into a
// source, so the name shows up in expected paths only where a title gives no usable name.
const char kItemId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kAlphaId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char kBetaId[] = "16fd2706-8baf-433b-82eb-8c7fada847da";
const char kFixedId[] = "886313e1-3b8a-4372-9b90-0c9aee199e5d";

// The base64 title of `text`.
std::string Title(const std::string& text) { return EncodeBase64(text); }

// The title is stored exactly as given, not encoded here, so a case can pass text that is not
// base64. Callers wanting a readable title wrap it in Title().
rpc::MediaItem Item(std::string uuid, std::string parent, std::string title,
                    std::string extension) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = std::move(uuid);
  item.meta.parent = std::move(parent);
  item.meta.title = std::move(title);
  item.extension = std::move(extension);
  return item;
}

// The path is the list's fixed folder. Left empty, the folder of its items is worked out from the
// titles of the list and its ancestors.
rpc::MediaList List(std::string uuid, std::string parent, std::string title,
                    std::string path = "") {
  rpc::MediaList list = NewMediaList();
  list.meta.uuid = std::move(uuid);
  list.meta.parent = std::move(parent);
  list.meta.is_list = true;
  list.meta.title = std::move(title);
  list.meta.path = std::move(path);
  return list;
}

// Read at the time of the call, and throws when the working directory cannot be determined, so the
// test that deletes that directory must not use it.
std::string Cwd() { return std::filesystem::current_path().string(); }

// The library of most tests: the root, list Alpha in it, list Beta in Alpha.
FakeMediaSource Library(const std::string& movie_path) {
  FakeMediaSource source(movie_path);
  source.Put(NewMediaListRoot());
  source.Put(List(kAlphaId, kRootId, Title("Alpha")));
  source.Put(List(kBetaId, kAlphaId, Title("Beta")));
  return source;
}

TEST(ClearPathStringTest, RemovesControlCharactersAndTheNineCharactersOnly) {
  struct Case {
    const char* name;
    // A std::string because one text holds a NUL. Its length of 10 is passed explicitly, as a
    // plain C string would end after the a. That literal is also split after \x7f and \x85, since
    // the d and e that follow would be read as further hex digits.
    std::string text;
    std::string want;
  };
  // Single characters must go before the three-byte left quotation mark. In e2 3a 80 98 78 the
  // colon leaves first, the rest closes up to e2 80 98, and that goes too, leaving x. In the other
  // order the mark would survive. The right mark, e2 80 99, differs only in its last byte and
  // stays, so the match has to cover all three bytes.
  const Case cases[] = {
      {"nothing to remove", "My Video (2024) - part 1?", "My Video (2024) - part 1?"},
      {"every one of the nine", "a\\b/c:d*e<f>g|h\"i\xe2\x80\x98j", "abcdefghij"},
      {"repeated", "::a//b::", "ab"},
      {"right quotation mark and other text beyond ASCII stay", "\xe2\x80\x99\xc3\xa9\xe2\x80\x9c",
       "\xe2\x80\x99\xc3\xa9\xe2\x80\x9c"},
      {"a colon inside the quotation mark's bytes goes first", "\xe2:\x80\x98x", "x"},
      {"only removed characters", "\\/:*<>|\"", ""},
      {"control characters, a NUL first of all",
       std::string("a\0b\tc\x7f"
                   "d\xc2\x85"
                   "e",
                   10),
       "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClearPathString(c.text), c.want);
  }
}

TEST(MediaPathsTest, ItemsDirectlyUnderTheRoot) {
  ScratchDir movies;
  const std::string m = movies.path();
  // Byte 3 is the space in "not base64", the first character outside the base64 alphabet.
  const std::string bad_title_line = "error: illegal base64 data at input byte 3\n";
  struct Case {
    const char* name;
    std::string movie_path;
    std::string title;
    std::string extension;
    std::string want;
    std::string want_stdout;
  };
  // The check for dots looks at the finished name, after clearing and with the extension added.
  // "./." loses its slash, becomes ".." and gives way to the identifier; "." plus the extension
  // "." does the same and yields the identifier followed by a dot. ".." plus ".mp4" is "...mp4",
  // an ordinary file name, and stays. The extension is cleared like the title, so
  // "/../../secret.txt" shrinks to "....secret.txt".
  const Case cases[] = {
      {"title and extension", m, Title("My Video"), ".mp4", m + "/My Video.mp4", ""},
      {"relative movie folder", "movies/new", Title("My Video"), ".mp4",
       Cwd() + "/movies/new/My Video.mp4", ""},
      {"empty movie folder is the working directory", "", Title("My Video"), ".mp4",
       Cwd() + "/My Video.mp4", ""},
      {"movie folder is cleaned", m + "/./sub/..//", Title("My Video"), ".mp4", m + "/My Video.mp4",
       ""},
      {"colon and quotation mark go, question mark stays", m, Title("Who:\xe2\x80\x98Why?"), ".mp3",
       m + "/WhoWhy?.mp3", ""},
      {"slashes cannot make sub-folders", m, Title("../up/and\\away"), ".mp4",
       m + "/..upandaway.mp4", ""},
      {"two dots", m, Title(".."), "", m + "/" + kItemId, ""},
      {"one dot", m, Title("."), "", m + "/" + kItemId, ""},
      {"title and extension make two dots", m, Title("."), ".", m + "/" + kItemId + ".", ""},
      {"two dots left after clearing", m, Title("./."), "", m + "/" + kItemId, ""},
      {"two dots before an extension stay", m, Title(".."), ".mp4", m + "/...mp4", ""},
      {"empty title is named by its extension", m, "", ".mp4", m + "/.mp4", ""},
      {"undecodable title", m, "not base64", ".mp4", m + "/" + kItemId + ".mp4", bad_title_line},
      {"undecodable title clears the extension too", m, "not base64", ".a:b",
       m + "/" + kItemId + ".ab", bad_title_line},
      {"undecodable title and an extension that climbs out", m, "not base64", "/../../secret.txt",
       m + "/" + kItemId + "....secret.txt", bad_title_line},
      {"empty title and no extension is named by the identifier", m, "", "", m + "/" + kItemId, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the movie folder is fixed when the source is constructed.
    FakeMediaSource source = Library(c.movie_path);
    CaptureStdout();
    std::string path = GetAbsPath(Item(kItemId, kRootId, c.title, c.extension), source);
    // Reading the captured text also ends the capture, which has to happen before the next round
    // starts one: googletest allows only one capture of standard output at a time.
    EXPECT_EQ(GetCapturedStdout(), c.want_stdout);
    EXPECT_EQ(path, c.want);
  }
}

// The root's own path skips the steps that paths below it go through: it is neither made absolute
// nor cleaned, so "/srv/./movies/" keeps its dot and slash and "" stays empty.
TEST(MediaPathsTest, RootFolderIsTheMovieFolderAsConfigured) {
  for (const std::string movie_path : {"/srv/movies", "/srv/./movies/", "movies/../new", ""}) {
    SCOPED_TRACE("movie folder \"" + movie_path + "\"");
    FakeMediaSource source = Library(movie_path);
    EXPECT_EQ(GetAbsPath(NewMediaListRoot(), source), movie_path);
  }
}

TEST(MediaPathsTest, ListFoldersFollowTheTitlesUpToTheRoot) {
  const std::string m = "/srv/movies";
  FakeMediaSource source = Library(m);
  // Not stored in the library: a list's folder needs only its ancestors there, as its own title
  // comes from the record passed in.
  const char kOther[] = "9a3f3c2e-35d6-4c7e-a0b6-1f9a8c0d2e11";
  struct Case {
    const char* name;
    rpc::MediaList list;
    std::string want;
    std::string want_stdout;
  };
  // The path is built by climbing: Gamma names Beta as parent, Beta names Alpha, Alpha names the
  // root, giving /srv/movies/Alpha/Beta/Gamma. A list's own fixed path is ignored here, though it
  // does decide where the items inside that list go.
  const Case cases[] = {
      {"list in the root", List(kAlphaId, kRootId, Title("Alpha")), m + "/Alpha", ""},
      {"list in a list", List(kBetaId, kAlphaId, Title("Beta")), m + "/Alpha/Beta", ""},
      {"three levels", List(kOther, kBetaId, Title("Gamma")), m + "/Alpha/Beta/Gamma", ""},
      {"own fixed path plays no part", List(kOther, kBetaId, Title("Gamma"), "/elsewhere"),
       m + "/Alpha/Beta/Gamma", ""},
      {"two dots", List(kOther, kAlphaId, Title("..")), m + "/Alpha/" + kOther, ""},
      {"empty title gets a folder named by the identifier", List(kOther, kAlphaId, ""),
       m + "/Alpha/" + kOther, ""},
      {"title made only of removed characters", List(kOther, kRootId, Title("/")), m + "/" + kOther,
       ""},
      {"forbidden characters", List(kOther, kAlphaId, Title("a/b:c?")), m + "/Alpha/abc?", ""},
      {"undecodable title", List(kOther, kAlphaId, "***"), m + "/Alpha/" + kOther,
       "error: illegal base64 data at input byte 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    std::string path = GetAbsPath(c.list, source);
    EXPECT_EQ(GetCapturedStdout(), c.want_stdout);
    EXPECT_EQ(path, c.want);
  }
}

// Only the movie folder is relative, so the working directory is put in front once and the titles
// follow: lib becomes the working directory plus /lib/Alpha/Beta.
TEST(MediaPathsTest, ListFolderBelowARelativeMovieFolderIsAbsolute) {
  FakeMediaSource source = Library("lib");
  EXPECT_EQ(GetAbsPath(List(kBetaId, kAlphaId, Title("Beta")), source), Cwd() + "/lib/Alpha/Beta");
}

TEST(MediaPathsTest, ItemsInListsAndThumbnails) {
  const std::string m = "/srv/movies";
  FakeMediaSource source = Library(m);
  // A list whose folder was fixed when it was taken in; the titles above it
  // no longer matter.
  source.Put(List(kFixedId, kBetaId, Title("Fixed"), "/fixed/folder1"));
  const char kEmptyTitled[] = "4b3c2d1e-0f9a-4b8c-9d7e-6f5a4b3c2d1e";
  // Has to be stored, unlike the item: its folder name, the identifier, is reached by looking up
  // the item's parent.
  source.Put(List(kEmptyTitled, kAlphaId, ""));
  struct Case {
    const char* name;
    std::string parent;
    std::string want_file;
    std::string want_thumbnail;
  };
  // A thumbnail sits in a thumbnails folder beside the item's file and is named by the identifier
  // plus .jpg, whatever the item's extension. A fixed folder on the parent replaces the whole
  // climb, so neither the movie folder nor Alpha and Beta appear in the result.
  const Case cases[] = {
      {"in the root", kRootId, m + "/Clip.mp4", m + "/thumbnails/" + kItemId + ".jpg"},
      {"in a list in a list", kBetaId, m + "/Alpha/Beta/Clip.mp4",
       m + "/Alpha/Beta/thumbnails/" + kItemId + ".jpg"},
      {"in a list with a fixed folder", kFixedId, "/fixed/folder1/Clip.mp4",
       std::string("/fixed/folder1/thumbnails/") + kItemId + ".jpg"},
      {"in a list with an empty title", kEmptyTitled, m + "/Alpha/" + kEmptyTitled + "/Clip.mp4",
       m + "/Alpha/" + kEmptyTitled + "/thumbnails/" + kItemId + ".jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaItem item = Item(kItemId, c.parent, Title("Clip"), ".mp4");
    EXPECT_EQ(GetAbsPath(item, source), c.want_file);
    EXPECT_EQ(GetThumbnailAbsPath(item, source), c.want_thumbnail);
    // The overload for Media must agree with the one for a plain item.
    EXPECT_EQ(GetAbsPath(Media(item), source), c.want_file);
  }
}

// Identifiers of records stored before keys were checked may hold any text:
// cleared like titles, they name an entry of the folder and nothing else.
TEST(MediaPathsTest, IdentifiersThatClimbOutStayInTheFolder) {
  const std::string m = "/srv/movies";
  FakeMediaSource source = Library(m);
  struct Case {
    const char* name;
    std::string uuid;
    std::string extension;
    std::string want_file;
    std::string want_thumbnail;
  };
  // Clearing removes the slashes but keeps the dots, so "../../../../home/u/.bashrc" becomes
  // "........homeu.bashrc", one harmless entry name. An identifier cleared to nothing or to ".."
  // becomes "unnamed". For thumbnails this is decided before .jpg is added, hence unnamed.jpg and
  // not "...jpg".
  const Case cases[] = {
      {"parents and a file", "../../../../home/u/.bashrc", "", m + "/........homeu.bashrc",
       m + "/thumbnails/........homeu.bashrc.jpg"},
      {"absolute", "/etc/passwd", ".mp4", m + "/etcpasswd.mp4", m + "/thumbnails/etcpasswd.jpg"},
      {"two dots", "..", "", m + "/unnamed", m + "/thumbnails/unnamed.jpg"},
      {"only removed characters", "//", "", m + "/unnamed", m + "/thumbnails/unnamed.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The undecodable title forces the fallback to the identifier; a good title would hide the
    // identifier from the file's path.
    rpc::MediaItem item = Item(c.uuid, kRootId, "not base64", c.extension);
    CaptureStdout();
    EXPECT_EQ(GetAbsPath(item, source), c.want_file);
    // The error line about the title is expected and dropped here; its text is checked in other
    // tests.
    GetCapturedStdout();
    EXPECT_EQ(GetThumbnailAbsPath(item, source), c.want_thumbnail);
  }
}

TEST(MediaPathsTest, ThumbnailIgnoresTheTitle) {
  FakeMediaSource source = Library("/srv/movies");
  CaptureStdout();
  std::string path = GetThumbnailAbsPath(Item(kItemId, kRootId, "not base64", ".mp4"), source);
  // Empty output shows that the bad title was not even reported, unlike in GetAbsPath, where the
  // same title prints an error.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(path, std::string("/srv/movies/thumbnails/") + kItemId + ".jpg");
}

TEST(MediaPathsTest, RecordsWithoutAUsableParentGoUnderTheRoot) {
  const std::string m = "/srv/movies";
  FakeMediaSource source = Library(m);
  const char kMissing[] = "00000000-0000-4000-8000-000000000000";
  const char kLoopA[] = "aaaaaaaa-0000-4000-8000-000000000000";
  const char kLoopB[] = "bbbbbbbb-0000-4000-8000-000000000000";
  const char kSelf[] = "cccccccc-0000-4000-8000-000000000000";
  const char kItemParent[] = "dddddddd-0000-4000-8000-000000000000";
  const char kItemParentWithPath[] = "eeeeeeee-0000-4000-8000-000000000000";
  source.Put(Item(kItemParent, kRootId, Title("Plain item"), ".mp4"));
  rpc::MediaItem with_path = Item(kItemParentWithPath, kRootId, Title("Item"), ".mp4");
  // Set by hand because Item() takes no path.
  with_path.meta.path = "/downloads/item-folder";
  source.Put(with_path);
  // A and B name each other as parent, so following parents without remembering the visited ones
  // would never end.
  source.Put(List(kLoopA, kLoopB, Title("A")));
  source.Put(List(kLoopB, kLoopA, Title("B")));
  source.Put(List(kSelf, kSelf, Title("Self")));

  struct Case {
    const char* name;
    Media record;
    std::string want;
  };
  // Items and lists treat a parent that is an item differently. An item uses that parent's fixed
  // path if there is one and the root if not; a list goes under the root even when the path is
  // set. In a loop the climb stops at the first record seen before: from A to B, then A again, so
  // B lands under the root and the result is /B/A.
  const Case cases[] = {
      {"item whose parent is not stored", Item(kItemId, kMissing, Title("Clip"), ".mp4"),
       m + "/Clip.mp4"},
      {"item whose parent is an item", Item(kItemId, kItemParent, Title("Clip"), ".mp4"),
       m + "/Clip.mp4"},
      {"item whose parent is an item with a fixed path",
       Item(kItemId, kItemParentWithPath, Title("Clip"), ".mp4"),
       "/downloads/item-folder/Clip.mp4"},
      {"list whose parent is not stored", List(kItemId, kMissing, Title("Songs")), m + "/Songs"},
      {"list whose parent is an item", List(kItemId, kItemParentWithPath, Title("Songs")),
       m + "/Songs"},
      {"list in a loop of parents", List(kLoopA, kLoopB, Title("A")), m + "/B/A"},
      {"list that is its own parent", List(kSelf, kSelf, Title("Self")), m + "/Self"},
      {"item in a loop of parents", Item(kItemId, kLoopA, Title("Clip"), ".mp4"),
       m + "/B/A/Clip.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetAbsPath(c.record, source), c.want);
  }
}

TEST(MediaPathsTest, NoPathWhenTheWorkingDirectoryIsGone) {
  ScratchDir scratch;
  const std::string gone = scratch.path() + "/gone";
  std::filesystem::create_directory(gone);
  // Declared after scratch, so it is destroyed first, while the scratch directory still exists.
  WorkingDirectory inside(gone);
  // The directory is removed only once the process is inside it; POSIX systems allow this, and
  // asking for the current directory fails from then on.
  std::filesystem::remove(gone);

  FakeMediaSource relative = Library("movies");
  rpc::MediaItem item = Item(kItemId, kRootId, Title("Clip"), ".mp4");
  // An empty string is the failure result: a relative movie folder cannot be made absolute, and no
  // partial or relative path is returned instead.
  EXPECT_EQ(GetAbsPath(item, relative), "");
  EXPECT_EQ(GetThumbnailAbsPath(item, relative), "");
  EXPECT_EQ(GetAbsPath(List(kBetaId, kAlphaId, Title("Beta")), relative), "");
  // The root still answers, because its path is returned as configured without consulting the
  // working directory.
  EXPECT_EQ(GetAbsPath(NewMediaListRoot(), relative), "movies");
  // An absolute movie folder needs no working directory.
  FakeMediaSource absolute = Library("/srv/movies");
  EXPECT_EQ(GetAbsPath(item, absolute), "/srv/movies/Clip.mp4");
}

}  // namespace
}  // namespace strandway
