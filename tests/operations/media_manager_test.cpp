#include "operations/media_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/media_database.h"
#include "models/reserved_file.h"
#include "operations/stored_status.h"
#include "support/library_fixture.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using platform::OsFamily;
using rpc::MediaOperationType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Command = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr char kRoot[] = "C:\\Windows";

// A list "L" (folder movies/List) with the items "a" (a.mp3) and "b" (b.mp4),
// and the top-level item "c", whose path holds an ampersand. Every file
// exists; only "c" has an empty folder of its own.
class MediaManagerTest : public testing::LibraryFixture {
 protected:
  MediaManagerTest() {
    fs::create_directories(list_folder_);
    for (const std::string& file : {a_, b_}) std::ofstream(file) << "media";
    fs::create_directories(movies() + "/C & D");
    std::ofstream(c_) << "media";

    rpc::MediaList list = testing::TestList("L");
    list.meta.path = list_folder_;
    rpc::MediaItem a = testing::TestItem("a", "L");
    a.meta.path = a_;
    rpc::MediaItem b = testing::TestItem("b", "L");
    b.meta.path = b_;
    EXPECT_TRUE(GetMediaDatabase().AddMediaList(list, {a, b}).ok());
    rpc::MediaItem c = testing::TestItem("c");
    c.meta.path = c_;
    EXPECT_TRUE(GetMediaDatabase().AddMediaItem(c).ok());
  }

  // A manager that records the commands it would start.
  MediaManager Recording(OsFamily family) {
    return MediaManager(
        [this](const Command& command) {
          started_.push_back(command);
          return Status();
        },
        family, kRoot, [this] { return movies(); },
        [this](const MediaManager::Paused& paused) {
          paused_.push_back(paused);
          // What the removal had deleted by then.
          for (const std::string& path : {a_, b_, c_, list_folder_}) {
            if (!fs::exists(path)) deleted_before_pause_.push_back(path);
          }
        });
  }
  static Command WindowsOpen(const std::string& path) {
    return {"C:\\Windows\\System32\\rundll32.exe", "url.dll,FileProtocolHandler", path};
  }

  const std::string list_folder_ = movies() + "/List";
  const std::string a_ = list_folder_ + "/a.mp3";
  const std::string b_ = list_folder_ + "/b.mp4";
  const std::string c_ = movies() + "/C & D/c&d.mp4";
  std::vector<Command> started_;
  std::vector<MediaManager::Paused> paused_;
  std::vector<std::string> deleted_before_pause_;
};

TEST_F(MediaManagerTest, OpenShowsListsFirstThenItemsSelected) {
  struct Case {
    OsFamily family;
    std::vector<Command> want;
  };
  const Case cases[] = {
      {OsFamily::kPosix, {{"xdg-open", list_folder_}, {"xdg-open", movies() + "/C & D"}}},
      // Started directly, the path untouched: no command interpreter is
      // involved.
      {OsFamily::kWindows,
       {WindowsOpen(list_folder_), {"C:\\Windows\\explorer.exe", "/select," + c_}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family == OsFamily::kPosix ? "POSIX" : "Windows");
    started_.clear();
    EXPECT_TRUE(
        Recording(c.family).HandleOption({"c", "unknown", "L"}, MediaOperationType::OPEN).ok());
    EXPECT_EQ(started_, c.want);
  }
}

// A file not whole yet lies beside its name, which the file manager could
// not select: its folder is opened.
TEST_F(MediaManagerTest, OpenShowsTheFolderOfAnUnfinishedFile) {
  const std::string unfinished = movies() + "/C & D/u.mp4";
  std::ofstream(unfinished + ".part") << "part";
  rpc::MediaItem u = testing::TestItem("u");
  u.meta.path = unfinished;
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(u).ok());

  EXPECT_TRUE(Recording(OsFamily::kPosix).HandleOption({"u"}, MediaOperationType::OPEN).ok());
  EXPECT_EQ(started_, (std::vector<Command>{{"xdg-open", movies() + "/C & D"}}));
}

// A program that cannot be started leaves a line that says why; the call
// itself succeeds, as nothing was asked of the library.
TEST_F(MediaManagerTest, ProgramsThatCannotStartAreLogged) {
  MediaManager failing([](const Command&) { return Status::Error("xdg-open: not found"); },
                       OsFamily::kPosix, kRoot);
  ::testing::internal::CaptureStderr();
  Status opened = failing.HandleOption({"L", "c"}, MediaOperationType::OPEN);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened.ok());
  EXPECT_THAT(logged, HasSubstr("Open: " + list_folder_ + " xdg-open: not found"));
  EXPECT_THAT(logged, HasSubstr("Show in folder: " + c_ + " xdg-open: not found"));
}

TEST_F(MediaManagerTest, PlayChoosesThePlayerOrTheDefaultProgram) {
  struct Case {
    const char* name;
    OsFamily family;
    bool player;  // the player's file is in the working directory
    std::vector<std::string> uuids;
    Command want;
    std::string want_logged;
  };
  const Case cases[] = {
      {"mp3 with the player",
       OsFamily::kPosix,
       true,
       {"a"},
       {"./VantorPlayer", a_},
       "Play: " + a_ + " <nil>"},
      {"mp3 with the player, Windows",
       OsFamily::kWindows,
       true,
       {"a"},
       {".\\VantorPlayer.exe", a_},
       "Play: " + a_ + " <nil>"},
      {"mp4 with the player", OsFamily::kPosix, true, {"b"}, {"xdg-open", b_}, b_},
      {"without the player",
       OsFamily::kPosix,
       false,
       {"a"},
       {"xdg-open", a_},
       "Executable `player` doesn't exist in working path."},
      {"without the player, Windows",
       OsFamily::kWindows,
       false,
       {"b"},
       WindowsOpen(b_),
       "Executable `player` doesn't exist in working path."},
      {"a list plays its first item",
       OsFamily::kPosix,
       false,
       {"unknown", "L", "c"},
       {"xdg-open", a_},
       b_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started_.clear();
    const std::string player =
        std::string(kPlayerName) + std::string(platform::ExecutableSuffix(c.family));
    fs::remove(player);
    if (c.player) std::ofstream(player) << "";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Recording(c.family).HandleOption(c.uuids, MediaOperationType::PLAY).ok());
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(started_, ElementsAre(c.want));
    EXPECT_THAT(logged, HasSubstr(c.want_logged));
  }

  // Nothing to play: the operation fails and starts nothing.
  started_.clear();
  rpc::MediaList empty = testing::TestList("E");
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(empty, {}).ok());
  EXPECT_FALSE(Recording(OsFamily::kPosix).Play({"unknown", "E"}).ok());
  EXPECT_TRUE(started_.empty());
}

TEST_F(MediaManagerTest, FixpathFallsBackToTheFirstSegment) {
  fs::create_directories(movies() + "/s.mp4_tmp");
  std::ofstream(movies() + "/s.mp4_tmp/Seg_1.ts") << "";
  EXPECT_EQ(fixpath(a_), a_);
  EXPECT_EQ(fixpath(movies() + "/s.mp4"), movies() + "/s.mp4_tmp/Seg_1.ts");
  EXPECT_EQ(fixpath(movies() + "/n.mp4"), movies() + "/n.mp4_tmp/Seg_1.ts.mp4");
  std::ofstream(movies() + "/p.mp4.part") << "part";
  EXPECT_EQ(fixpath(movies() + "/p.mp4"), movies() + "/p.mp4.part");
}

TEST_F(MediaManagerTest, RemoveDeletesExactlyTheFilesAndKeepsTheRecords) {
  // A sibling whose name begins like the list's folder, and a list and an
  // item without a path (which would stand for the working directory).
  fs::create_directories(list_folder_ + "2");
  std::ofstream(list_folder_ + "2/keep.mp4") << "";
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(testing::TestList("P"), {}).ok());
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(testing::TestItem("i")).ok());
  std::ofstream(dir() + "/in-working-dir") << "";
  // The part map of a download stopped part way goes with its file, as do
  // the downloads of a merge or a conversion, their maps and its output.
  std::ofstream(c_ + ".part-map") << "map";
  const std::vector<std::string> parts = {".part",
                                          ".video.part",
                                          ".video.part.part-map",
                                          ".audio.part",
                                          ".audio.part.part-map.tmp",
                                          ".source.part",
                                          ".out.part"};
  for (const std::string& part : parts) std::ofstream(c_ + part) << "part";

  EXPECT_TRUE(Recording(OsFamily::kPosix)
                  .HandleOption({"P", "i", "L", "c"}, MediaOperationType::REMOVE)
                  .ok());
  EXPECT_FALSE(fs::exists(list_folder_));
  EXPECT_FALSE(fs::exists(c_));
  EXPECT_FALSE(fs::exists(c_ + ".part-map"));
  for (const std::string& part : parts) EXPECT_FALSE(fs::exists(c_ + part)) << part;
  EXPECT_TRUE(fs::exists(movies() + "/C & D")) << "only the item's file goes";
  EXPECT_TRUE(fs::exists(list_folder_ + "2/keep.mp4"));
  EXPECT_TRUE(fs::exists(dir() + "/in-working-dir"));
  for (const char* uuid : {"L", "a", "b", "c", "P", "i"}) {
    EXPECT_TRUE(GetMediaDatabase().HasMedia(uuid)) << uuid;
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(MediaManagerTest, RemoveDeletesTheSegmentFolderButFollowsNoLink) {
  // Outside every segment folder; reached through links only.
  const std::string outside = dir() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.ts") << "";
  auto add_item = [](const std::string& uuid, const std::string& path) {
    rpc::MediaItem item = testing::TestItem(uuid);
    item.meta.path = path;
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());
  };
  // "s": a download not joined yet, so without its file; its folder holds
  // segments, a folder and a link out.
  const std::string s = movies() + "/s.mp4_tmp";
  fs::create_directories(s + "/parts");
  std::ofstream(s + "/Seg_1.ts") << "";
  std::ofstream(s + "/parts/x") << "";
  fs::create_directory_symlink(outside, s + "/out");
  add_item("s", movies() + "/s.mp4");
  // "k": the segment folder's name is a link out of the movie folder.
  fs::create_directory_symlink(outside, movies() + "/k.mp4_tmp");
  add_item("k", movies() + "/k.mp4");
  // "f": a file of that name, not a folder.
  std::ofstream(movies() + "/f.mp4_tmp") << "";
  add_item("f", movies() + "/f.mp4");
  // "e": an empty path would name "_tmp" in the working directory.
  fs::create_directories(dir() + "/_tmp");
  add_item("e", "");
  // Folders of similar names, and of an item not removed.
  for (const std::string& kept : {c_ + "_tmp2", c_ + ".tmp", a_ + "_tmp"}) {
    fs::create_directories(kept);
  }
  fs::create_directories(c_ + "_tmp");

  Recording(OsFamily::kPosix).Remove({"s", "k", "f", "e", "c"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(s)));
  EXPECT_FALSE(fs::exists(c_ + "_tmp"));
  EXPECT_FALSE(fs::exists(c_));
  EXPECT_TRUE(fs::exists(outside + "/keep.ts"));
  EXPECT_TRUE(fs::is_symlink(movies() + "/k.mp4_tmp"));
  EXPECT_TRUE(fs::is_regular_file(movies() + "/f.mp4_tmp"));
  for (const std::string& kept : {dir() + "/_tmp", c_ + "_tmp2", c_ + ".tmp", a_ + "_tmp"}) {
    EXPECT_TRUE(fs::is_directory(kept)) << kept;
  }
}

// Nothing may write a file again once it is gone, nor queue an entry the
// list resolves meanwhile: the queued and running downloads under the
// records, and the named lists queued or downloading, are paused before any
// file is deleted; what is stopped or done is left alone.
TEST_F(MediaManagerTest, RemovePausesQueuedAndRunningDownloadsAndListsBeforeDeleting) {
  ASSERT_TRUE(SetStoredStatus("L", rpc::DownloaderStatus::DOWNLOADING));
  ASSERT_TRUE(SetStoredStatus("a", rpc::DownloaderStatus::DOWNLOADING));
  ASSERT_TRUE(SetStoredStatus("b", rpc::DownloaderStatus::FINISHED));
  ASSERT_TRUE(SetStoredStatus("c", rpc::DownloaderStatus::PENDING));
  rpc::MediaList paused_list = testing::TestList("Q");
  paused_list.status = rpc::DownloaderStatus::PAUSE;
  ASSERT_TRUE(
      GetMediaDatabase()
          .AddMediaList(paused_list, {testing::TestItem("q", "Q", rpc::DownloaderStatus::PENDING)})
          .ok());

  Recording(OsFamily::kPosix).Remove({"L", "c", "Q"});
  ASSERT_EQ(paused_.size(), 1u);
  EXPECT_THAT(paused_[0].lists, ElementsAre("L"));
  std::vector<std::string> items;
  for (const rpc::MediaItem& item : paused_[0].items) items.push_back(item.meta.uuid);
  EXPECT_THAT(items, ElementsAre("a", "c", "q"));
  EXPECT_TRUE(deleted_before_pause_.empty()) << deleted_before_pause_.front();
  EXPECT_FALSE(fs::exists(list_folder_));
  EXPECT_FALSE(fs::exists(c_));

  // Nothing queued or running: nothing to pause.
  paused_.clear();
  Recording(OsFamily::kPosix).Remove({"b"});
  EXPECT_TRUE(paused_.empty());
}

// After the user moves the movie folder, a record's earlier download lies
// outside it: the file the engine made for the record (its note names exactly
// that path) is removed with its part map, whether the record is named or
// listed; no other file outside is, nor a list's folder outside.
TEST_F(MediaManagerTest, RemoveDeletesOutsideTheMovieFolderOnlyTheFileReservedForTheRecord) {
  const std::string before = dir() + "/before";
  fs::create_directories(before + "/Old list");
  auto add = [&](const std::string& uuid, const std::string& parent, const std::string& path,
                 const std::string& note) {
    std::ofstream(path) << "media";
    rpc::MediaItem item = testing::TestItem(uuid, parent);
    item.meta.path = path;
    if (!note.empty()) item.meta.extend_info[kReservedFileKey] = note;
    return item;
  };
  rpc::MediaList old_list = testing::TestList("O");
  old_list.meta.path = before + "/Old list";
  ASSERT_TRUE(GetMediaDatabase()
                  .AddMediaList(old_list, {add("o1", "O", before + "/Old list/1.mp4",
                                               before + "/Old list/1.mp4"),
                                           add("o2", "O", before + "/Old list/2.mp4", "")})
                  .ok());
  const std::string reserved = before + "/Clip.mp4";
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(add("r", "", reserved, reserved)).ok());
  std::ofstream(reserved + ".part-map") << "map";
  // Claims a file its note does not name, and a note with no file of its own.
  ASSERT_TRUE(
      GetMediaDatabase().AddMediaItem(add("x", "", before + "/x.mp4", before + "/y.mp4")).ok());
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(add("n", "", before + "/n.mp4", "")).ok());

  Recording(OsFamily::kPosix).Remove({"O", "r", "x", "n"});
  EXPECT_FALSE(fs::exists(reserved));
  EXPECT_FALSE(fs::exists(reserved + ".part-map"));
  EXPECT_FALSE(fs::exists(before + "/Old list/1.mp4"));
  EXPECT_TRUE(fs::exists(before + "/Old list/2.mp4"));
  EXPECT_TRUE(fs::is_directory(before + "/Old list")) << "a list's folder only inside";
  EXPECT_TRUE(fs::exists(before + "/x.mp4"));
  EXPECT_TRUE(fs::exists(before + "/n.mp4"));
}

TEST_F(MediaManagerTest, OtherOperationTypesDoNothing) {
  MediaManager manager = Recording(OsFamily::kPosix);
  for (int op : {0, 4}) {
    EXPECT_TRUE(manager.HandleOption({"L", "c"}, static_cast<MediaOperationType::type>(op)).ok());
  }
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(fs::exists(a_));
  EXPECT_TRUE(fs::exists(c_));
}

}  // namespace
}  // namespace strandway
