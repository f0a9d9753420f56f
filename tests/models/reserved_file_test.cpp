/*
 * Checks which files a media record may point at. A file counts when it lies inside the movie
 * folder, or when a note stored in the record under kReservedFileKey names exactly that path.
 * Thumbnails follow from the same two grounds. The first two tests set up folders and go through
 * combinations of path and note, and the last follows the note itself as it is set, carried over
 * to a refreshed record and removed from a description that came from outside.
 */
#include "models/reserved_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scratch_dir.h"

namespace strandway {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(FileTrustedTest, InsideTheMovieFolderOrExactlyTheFileReservedForTheRecord) {
  ScratchDir scratch;
  const std::string movies = scratch.path() + "/movies";
  // Where the movie folder was before the user moved it.
  const std::string before = scratch.path() + "/before";
  fs::create_directories(movies);
  fs::create_directories(before);
  // The link leads from inside the movie folder back to its parent, so movies/up/before/Clip.mp4
  // begins with the movie folder but is really the file in `before`. Comparing the text of the
  // paths alone would let it pass.
  fs::create_directory_symlink(scratch.path(), movies + "/up");
  const std::string old_file = before + "/Clip.mp4";
  std::ofstream(old_file) << "clip";
  struct Case {
    const char* name;
    std::string path;
    // No value leaves the key out of the record, while an empty string stores an empty note. Both
    // must be refused for a file outside the folder.
    std::optional<std::string> reserved;  // the note, when there is one
    bool want;
  };
  // The note is compared as text: "/./" in the middle makes it another path, though it leads to
  // the same file. Inside the movie folder the note does not matter, even when it names some other
  // file.
  const Case cases[] = {
      {"inside, no note", movies + "/Clip.mp4", std::nullopt, true},
      {"inside, the note names another file", movies + "/Clip.mp4", old_file, true},
      {"reserved before the folder moved", old_file, old_file, true},
      {"outside, no note", old_file, std::nullopt, false},
      {"outside, the note names another file", old_file, before + "/Other.mp4", false},
      {"outside, the note spelt otherwise", old_file, before + "/./Clip.mp4", false},
      {"outside, an empty note", old_file, "", false},
      {"climbing out of the movie folder", movies + "/../before/Clip.mp4", std::nullopt, false},
      {"through a link out of the movie folder", movies + "/up/before/Clip.mp4", std::nullopt,
       false},
      {"no path, no note", "", std::nullopt, false},
      {"no path, an empty note", "", "", false},
      {"the movie folder itself", movies, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaMeta meta;
    meta.path = c.path;
    if (c.reserved) meta.extend_info[kReservedFileKey] = *c.reserved;
    EXPECT_EQ(FileTrusted(meta, movies), c.want);
    Status checked = CheckFileTrusted(meta, movies, "The download file");
    EXPECT_EQ(checked.ok(), c.want) << checked.message();
    // The wording is checked only when there is a path to name. For an empty path the refusal
    // alone counts.
    if (!c.want && !c.path.empty()) {
      EXPECT_EQ(checked.message(),
                "The download file " + c.path + " lies outside the movie folder " + movies);
    }
  }
}

TEST(FileTrustedTest, AThumbnailInsideTheMovieFolderOrBesideTheReservedFile) {
  ScratchDir scratch;
  const std::string movies = scratch.path() + "/movies";
  const std::string before = scratch.path() + "/before";
  fs::create_directories(movies);
  fs::create_directories(before + "/thumbnails");
  struct Case {
    const char* name;
    std::string path;
    // When true, the note is the record's own path, so the reservation holds. No row here has a
    // note naming another file.
    bool reserved;
    std::string thumbnail;
    bool want;
  };
  const std::string old_file = before + "/Clip.mp4";
  // Outside the movie folder a thumbnail needs both a reserved file and a place within the
  // "thumbnails" folder beside it. Being next to the file is not enough, nor is the folder itself,
  // nor a path that leaves it again through "..".
  const Case cases[] = {
      {"inside", movies + "/Clip.mp4", false, movies + "/thumbnails/u.jpg", true},
      {"beside the reserved file", old_file, true, before + "/thumbnails/u.jpg", true},
      {"beside a file not reserved", old_file, false, before + "/thumbnails/u.jpg", false},
      {"elsewhere beside the reserved file", old_file, true, before + "/u.jpg", false},
      {"climbing out of the thumbnails", old_file, true, before + "/thumbnails/../../u.jpg", false},
      {"the thumbnails folder itself", old_file, true, before + "/thumbnails", false},
      {"none", movies + "/Clip.mp4", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaMeta meta;
    meta.path = c.path;
    meta.thumb_path = c.thumbnail;
    if (c.reserved) meta.extend_info[kReservedFileKey] = c.path;
    EXPECT_EQ(ThumbnailTrusted(meta, movies), c.want);
    EXPECT_EQ(CheckThumbnailTrusted(meta, movies, "The thumbnail").ok(), c.want);
  }
}

TEST(FileTrustedTest, TheEngineMarksKeepsAndStripsTheNote) {
  rpc::MediaItem made;
  made.meta.path = "/m/Clip.mp4";
  // The path is set first, because the note is tied to the path the record has when it is marked.
  MarkFileReserved(made);
  EXPECT_TRUE(FileReserved(made));
  EXPECT_TRUE(made.meta.__isset.extend_info) << "so that it is stored";

  // Refreshed: the new description keeps the file and its note; one without a
  // note loses a note it brought.
  rpc::MediaItem refreshed;
  refreshed.meta.path = made.meta.path;
  // The earlier record comes first and the new one second. Only the second is changed, and it
  // takes over the note because the first has one.
  KeepFileReservation(made, refreshed);
  EXPECT_TRUE(FileReserved(refreshed));
  rpc::MediaItem unnoted;
  unnoted.meta.path = "/elsewhere";
  rpc::MediaItem claiming;
  claiming.meta.path = "/elsewhere";
  claiming.meta.extend_info[kReservedFileKey] = "/elsewhere";
  // Both records have the same path and the new one brings a matching note, yet the note must go:
  // only the earlier record can vouch for it.
  KeepFileReservation(unnoted, claiming);
  EXPECT_FALSE(FileReserved(claiming));

  // A description from outside names the file it wants: the note goes, the
  // rest stays.
  rpc::MediaMeta described;
  // The note matches the path, so FileReserved would accept this description as it stands. That is
  // why the note has to be removed before the record is used.
  described.path = "/home/u/.bashrc";
  described.extend_info[kReservedFileKey] = "/home/u/.bashrc";
  described.extend_info["error"] = "kept";
  StripFileReservation(described);
  EXPECT_FALSE(FileReserved(described));
  // Only the note's key may be erased, not the whole map, since other entries carry information of
  // their own.
  EXPECT_EQ(described.extend_info.count("error"), 1u);
}

}  // namespace
}  // namespace strandway
