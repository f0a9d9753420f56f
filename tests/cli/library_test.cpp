// The front end's copy of the library: identifiers by prefix, and the tree
// that `strandway ls` prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/add_command.h"
#include "cli/library_tree.h"
#include "cli/library_view.h"
#include "models/base64.h"
#include "support/scratch_dir.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A resolved item (an empty title makes it one whose page is not resolved).
rpc::MediaItem Item(const std::string& uuid, const std::string& parent, const std::string& title,
                    DownloaderStatus::type status, int64_t length, const std::string& path) {
  rpc::MediaItem item;
  item.meta.uuid = uuid;
  item.meta.parent = parent;
  item.meta.page = "http://host/" + uuid;
  item.meta.path = path;
  item.status = status;
  item.length = length;
  if (!title.empty()) {
    item.meta.title = EncodeBase64(title);
    item.chunks.emplace_back();
  }
  return item;
}

rpc::MediaList List(const std::string& uuid, const std::string& title,
                    std::vector<std::string> items, DownloaderStatus::type status) {
  rpc::MediaList list;
  list.meta.uuid = uuid;
  list.meta.is_list = true;
  list.meta.title = title.empty() ? "" : EncodeBase64(title);
  list.meta.path = uuid.empty() ? "" : "/media/" + title;
  list.items = std::move(items);
  list.status = status;
  return list;
}

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// A root with an item and a playlist of two items, one failed; a paused item
// with a wide title, a page being resolved, a finished item whose server gave
// no length, one stopped part way; and a record that was removed from the
// root but is still known.
LibraryView Fixture() {
  LibraryView library;
  library.Apply(ListsPush{
      {List("", "", {"1a2b0001", "9f000002", "3c000006", "4d000007", "5e000008", "6f000009"},
            DownloaderStatus::STOP),
       List("9f000002", "Talks", {"1a2c0003", "0b000004"}, DownloaderStatus::DOWNLOADING)}});
  rpc::MediaItem failed = Item("0b000004", "9f000002", "Closing", DownloaderStatus::ERRORS, 0, "");
  failed.meta.extend_info["error"] = "The server answered 404 (Not Found).";
  library.Apply(ItemsPush{
      {Item("1a2b0001", "", "demo", DownloaderStatus::FINISHED, 3 * kMiB, "/media/demo.mp4"),
       Item("1a2c0003", "9f000002", "Keynote", DownloaderStatus::DOWNLOADING, kMiB,
            "/media/Talks/Keynote.mp4"),
       failed,
       Item("3c000006", "", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", DownloaderStatus::PAUSE,
            4 * kMiB, "/media/3c.mp4"),
       Item("4d000007", "", "", DownloaderStatus::STOP, 0, ""),
       Item("5e000008", "", "live", DownloaderStatus::FINISHED, 0, "/media/live.ts"),
       Item("6f000009", "", "half", DownloaderStatus::STOP, 2 * kMiB, "/media/half.mp4"),
       Item("ee000005", "", "gone", DownloaderStatus::STOP, 0, "/media/gone.mp4")}});
  return library;
}

// The files of the fixture's downloads as they lie on disk.
std::optional<int64_t> FixtureFiles(const std::string& path) {
  const std::map<std::string, int64_t> files = {{"/media/demo.mp4", 3 * kMiB},
                                                {"/media/Talks/Keynote.mp4", 256 * kKiB},
                                                // A segmented stream not joined yet.
                                                {"/media/3c.mp4", 0},
                                                {"/media/3c.mp4_tmp", kMiB},
                                                {"/media/live.ts", 2 * kKiB},
                                                {"/media/half.mp4", kMiB}};
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

TEST(LibraryViewTest, ResolvesIdentifiersAndUniquePrefixes) {
  const LibraryView library = Fixture();
  struct Case {
    const char* text;
    const char* uuid;  // empty: refused
    const char* says;
  };
  const Case cases[] = {
      {"1a2b0001", "1a2b0001", ""},
      {"1a2b", "1a2b0001", ""},
      {"0b", "0b000004", ""},
      {"9f000002", "9f000002", ""},
      {"1a", "", "is the beginning of 2 identifiers: 1a2b0001 (demo), 1a2c0003 (Keynote)"},
      {"zz", "", "No record in the library has an identifier that begins with \"zz\""},
      // Removed from the library: known, but no longer reachable.
      {"ee", "", "No record"},
      {"", "", "empty identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> resolved = library.Resolve(c.text);
    if (*c.uuid) {
      ASSERT_TRUE(resolved.ok()) << resolved.status().message();
      EXPECT_EQ(resolved.value(), c.uuid);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_THAT(resolved.status().message(), HasSubstr(c.says));
    }
  }
}

TEST(LibraryViewTest, ARecordPushedAsTheOtherKindReplacesTheFirst) {
  LibraryView library;
  library.Apply(ItemsPush{{Item("u1", "", "page", DownloaderStatus::STOP, 0, "")}});
  library.Apply(ListsPush{{List("u1", "Playlist", {}, DownloaderStatus::PENDING)}});
  EXPECT_EQ(library.Item("u1"), nullptr);
  ASSERT_NE(library.List("u1"), nullptr);
  EXPECT_EQ(library.StatusOf("u1"), DownloaderStatus::PENDING);
}

// The records reachable from the root, each once in list order however the
// lists name them: `ls`, `start --all` and the web page walk this.
TEST(LibraryViewTest, ReachableNamesEachRecordOnceInListOrder) {
  struct Case {
    const char* name;
    std::vector<rpc::MediaList> lists;
    std::vector<std::string> items;
    std::vector<std::string> reachable;
  };
  const auto S = DownloaderStatus::STOP;
  const std::vector<Case> cases = {
      {"no root", {List("p", "P", {"a"}, S)}, {"a"}, {}},
      {"duplicates in the root",
       {List("", "", {"a", "b", "a", "", "b", "c"}, S)},
       {"a", "b", "c"},
       {"a", "b", "c"}},
      {"members not arrived are left out", {List("", "", {"x", "a", "y"}, S)}, {"a"}, {"a"}},
      {"a list reachable twice is walked once",
       {List("", "", {"p", "a", "q"}, S), List("p", "P", {"b", "q"}, S),
        List("q", "Q", {"c", "b"}, S)},
       {"a", "b", "c"},
       {"p", "b", "q", "c", "a"}},
      {"cycles end",
       {List("", "", {"p"}, S), List("p", "P", {"p", "q", ""}, S), List("q", "Q", {"p", "a"}, S)},
       {"a"},
       {"p", "q", "a"}},
  };
  for (const Case& c : cases) {
    LibraryView library;
    library.Apply(ListsPush{c.lists});
    std::vector<rpc::MediaItem> items;
    for (const std::string& uuid : c.items) items.push_back(Item(uuid, "", "t", S, 0, ""));
    library.Apply(ItemsPush{items});
    EXPECT_EQ(library.Reachable(), c.reachable) << c.name;
  }
}

// Whether a list names a record, as the list was last pushed: the answer is
// indexed, and a push that replaces the list (or makes it an item) must not
// leave the old members answering; a copy of the view answers for its own.
TEST(LibraryViewTest, NamesAnswersForTheListAsLastPushed) {
  const auto S = DownloaderStatus::STOP;
  // Identifiers as long as the engine's, held outside the strings themselves.
  auto id = [](char c) { return std::string(36, c); };
  LibraryView library;
  library.Apply(ListsPush{{List("", "", {id('a'), id('b')}, S), List("p", "P", {id('c')}, S)}});
  EXPECT_TRUE(library.Names("", id('a')));
  EXPECT_FALSE(library.Names("", id('c')));
  EXPECT_FALSE(library.Names("x", id('a')));
  EXPECT_TRUE(library.Names("p", id('c')));
  LibraryView copy = library;
  library.Apply(ListsPush{{List("", "", {id('c'), id('d'), id('e')}, S)}});
  for (char c : {'a', 'b'}) EXPECT_FALSE(library.Names("", id(c))) << c;
  for (char c : {'c', 'd', 'e'}) EXPECT_TRUE(library.Names("", id(c))) << c;
  library.Apply(ItemsPush{{Item("p", "", "t", S, 0, "")}});
  EXPECT_FALSE(library.Names("p", id('c')));
  EXPECT_TRUE(copy.Names("", id('a')));
  EXPECT_TRUE(copy.Names("p", id('c')));
}

// What is below a list, as `add --wait` follows a playlist: the root list
// need not name it (the engine does not push the root again when a page is
// added), and members whose records have not arrived count.
TEST(LibraryViewTest, BelowAListAreItsMembersAtAnyDepthEachOnce) {
  LibraryView library;
  library.Apply(ListsPush{{List("p", "Talks", {"a", "s", "p", "c"}, DownloaderStatus::STOP),
                           List("s", "Day 2", {"b", "p", "a"}, DownloaderStatus::STOP)}});
  library.Apply(ItemsPush{{Item("a", "p", "", DownloaderStatus::STOP, 0, "")}});
  std::vector<std::string> below;
  for (const LibraryView::Member& member : library.Below("p")) {
    below.push_back(member.uuid + std::to_string(member.depth));
  }
  EXPECT_THAT(below, ElementsAre("a1", "s1", "b2", "c1"));
  EXPECT_TRUE(library.Below("a").empty());
  EXPECT_TRUE(library.Below("b").empty());
}

TEST(LibraryTreeTest, ShowsListsAndItemsWithStatusSizeAndPath) {
  // The wide title takes six columns for its nine bytes, and the paths stay
  // in one column after it.
  EXPECT_EQ(RenderLibrary(Fixture(), FixtureFiles),
            "ID        STATUS                SIZE  TITLE                 PATH\n"
            "1a2b0001  FINISHED           3.0 MiB  demo                  /media/demo.mp4\n"
            "9f000002  DOWNLOADING 0/2    1.0 MiB  Talks/                /media/Talks\n"
            "1a2c0003  DOWNLOADING 25.0%  1.0 MiB  |-- Keynote           /media/Talks/Keynote.mp4\n"
            "0b000004  ERRORS                   -  `-- Closing           error: The server "
            "answered 404 (Not Found).\n"
            "3c000006  PAUSE 25.0%        4.0 MiB  \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"
            "                /media/3c.mp4\n"
            "4d000007  RESOLVING                -  http://host/4d000007\n"
            "5e000008  FINISHED           2.0 KiB  live                  /media/live.ts\n"
            "6f000009  STOP 50.0%         2.0 MiB  half                  /media/half.mp4\n");
}

// The figures of downloads that are not whole come from what lies on disk
// beside their names: never a whole share, and a failed one's size is what
// there is of it.
TEST(LibraryTreeTest, FiguresOfUnfinishedFilesComeFromTheDisk) {
  LibraryView library;
  library.Apply(ListsPush{
      {List("", "", {"1a000001", "2b000002", "3c000003", "4d000004"}, DownloaderStatus::STOP)}});
  library.Apply(ItemsPush{
      {Item("1a000001", "", "part", DownloaderStatus::STOP, 4 * kMiB, "/media/part.mp4"),
       // A stream whose length is an estimate its segments passed.
       Item("2b000002", "", "stream", DownloaderStatus::STOP, kMiB, "/media/stream.mp4"),
       Item("3c000003", "", "cut", DownloaderStatus::ERRORS, 20 * kMiB, "/media/cut.mp4"),
       Item("4d000004", "", "nothing", DownloaderStatus::ERRORS, 20 * kMiB, "/media/none.mp4")}});
  const std::map<std::string, int64_t> files = {{"/media/part.mp4.part", kMiB},
                                                {"/media/stream.mp4_tmp", 2 * kMiB},
                                                {"/media/cut.mp4.part", kMiB}};
  const std::string table = RenderLibrary(library, [&](const std::string& path) {
    auto found = files.find(path);
    return found == files.end() ? std::nullopt : std::optional<int64_t>(found->second);
  });
  EXPECT_THAT(table, HasSubstr("1a000001  STOP 25.0%"));
  EXPECT_THAT(table, HasSubstr("2b000002  STOP 99.9%"));
  EXPECT_THAT(table, HasSubstr("3c000003  ERRORS      1.0 MiB of 20.0 MiB  cut"));
  EXPECT_THAT(table, HasSubstr("4d000004  ERRORS          0 B of 20.0 MiB  nothing"));
}

// A segment folder holds the segments and, as they come, the join's output:
// only the segments count.
TEST(LibraryTreeTest, ASegmentFolderCountsItsSegmentsOnly) {
  testing::ScratchDir scratch;
  const std::string folder = scratch.path() + "/s.mp4_tmp";
  std::filesystem::create_directories(folder);
  for (const char* name : {"Seg_1.ts", "Seg_2.ts", "joined.joining", "joined"}) {
    std::ofstream(folder + "/" + name) << std::string(1000, 'x');
  }
  EXPECT_EQ(FileSizeOnDisk(folder), 2000);
}

TEST(LibraryTreeTest, AListShowsWhatItsEntriesTellWithHowManyFinished) {
  using S = DownloaderStatus;
  struct Case {
    std::vector<S::type> entries;
    const char* shown;
  };
  const Case cases[] = {
      {{S::FINISHED, S::FINISHED}, "FINISHED"},
      {{S::FINISHED, S::ERRORS}, "FINISHED 1/2"},
      {{S::FINISHED, S::PENDING, S::ERRORS}, "DOWNLOADING 1/3"},
      {{S::PAUSE, S::STOP}, "PAUSE 0/2"},
      {{S::FINISHED, S::STOP}, "STOP 1/2"},
      // Converted to the audio asked for: finished too.
      {{S::CONVERTED, S::FINISHED}, "FINISHED"},
      {{S::CONVERTED, S::ERRORS}, "FINISHED 1/2"},
  };
  for (const Case& c : cases) {
    LibraryView library;
    std::vector<std::string> ids;
    std::vector<rpc::MediaItem> items;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      ids.push_back("e" + std::to_string(i));
      items.push_back(Item(ids.back(), "l", "E", c.entries[i], 0, "/media/L/e"));
    }
    // As the engine keeps it: the status it got when it was queued.
    library.Apply(ListsPush{{List("", "", {"l"}, S::STOP), List("l", "L", ids, S::DOWNLOADING)}});
    library.Apply(ItemsPush{items});
    const std::string table = RenderLibrary(library, FixtureFiles);
    EXPECT_THAT(table, ::testing::ContainsRegex(std::string("\nl         ") + c.shown + " +-  L/"))
        << table;
  }
}

rpc::DownloadSettings Choice(const std::string& format, int32_t max_height) {
  rpc::DownloadSettings settings;
  settings.output_format = format;
  settings.max_height = max_height;
  return settings;
}

// What each download gives, in a column of its own once one gives something
// else than the best video; a converted download is whole, as a finished
// one.
TEST(LibraryTreeTest, ShowsEachRecordsChoiceInAColumnOfItsOwn) {
  LibraryView library;
  rpc::MediaList audio_list = List("9f000002", "Songs", {"2b000003"}, DownloaderStatus::STOP);
  audio_list.settings = Choice("Mp3", 0);
  library.Apply(
      ListsPush{{List("", "", {"1a000001", "9f000002", "3c000004", "4d000005", "5e000006"},
                      DownloaderStatus::STOP),
                 audio_list}});
  rpc::MediaItem converted =
      Item("1a000001", "", "talk", DownloaderStatus::CONVERTED, 2 * kMiB, "/media/talk.mp3");
  converted.settings = Choice("Mp3", 0);
  rpc::MediaItem song =
      Item("2b000003", "9f000002", "song", DownloaderStatus::STOP, 0, "/media/Songs/song.mp3");
  song.settings = Choice("Mp3", 0);
  rpc::MediaItem kept =
      Item("3c000004", "", "kept", DownloaderStatus::FINISHED, kMiB, "/media/kept.m4a");
  kept.settings = Choice("M4a", 0);
  rpc::MediaItem capped =
      Item("4d000005", "", "capped", DownloaderStatus::FINISHED, kMiB, "/media/capped.mp4");
  capped.settings = Choice("Mp4", 720);
  rpc::MediaItem best =
      Item("5e000006", "", "best", DownloaderStatus::FINISHED, kMiB, "/media/best.mp4");
  best.settings = Choice("Mp4", 0);
  library.Apply(ItemsPush{{converted, song, kept, capped, best}});
  // "≤720p" takes five columns for its seven bytes.
  EXPECT_EQ(RenderLibrary(library, FixtureFiles),
            "ID        STATUS        SIZE  GIVES  TITLE     PATH\n"
            "1a000001  CONVERTED  2.0 MiB  mp3    talk      /media/talk.mp3\n"
            "9f000002  STOP 0/1         -  mp3    Songs/    /media/Songs\n"
            "2b000003  STOP             -  mp3    `-- song  /media/Songs/song.mp3\n"
            "3c000004  FINISHED   1.0 MiB  m4a    kept      /media/kept.m4a\n"
            "4d000005  FINISHED   1.0 MiB  \xe2\x89\xa4"
            "720p  capped    /media/capped.mp4\n"
            "5e000006  FINISHED   1.0 MiB         best      /media/best.mp4\n");
}

TEST(LibraryTreeTest, EndsWithAHintWhenDownloadsAreStopped) {
  EXPECT_EQ(StoppedHint(Fixture()),
            "1 download is stopped; strandway start --all resumes every stopped or paused "
            "download.");
  LibraryView none;
  none.Apply(ListsPush{{List("", "", {"1a"}, DownloaderStatus::STOP)}});
  // Just added: STOP until its page is resolved, but not a stopped download.
  none.Apply(ItemsPush{{Item("1a", "", "", DownloaderStatus::STOP, 0, "")}});
  EXPECT_EQ(StoppedHint(none), "");
}

TEST(LibraryTreeTest, EmptyLibraryAndSelfContainingListsEnd) {
  LibraryView empty;
  EXPECT_EQ(RenderLibrary(empty, FixtureFiles), "");
  empty.Apply(ListsPush{{List("", "", {}, DownloaderStatus::STOP)}});
  EXPECT_EQ(RenderLibrary(empty, FixtureFiles), "");

  // A list that names itself, and one that names its parent, are shown once.
  LibraryView looped;
  looped.Apply(ListsPush{{List("", "", {"a"}, DownloaderStatus::STOP),
                          List("a", "A", {"a", "b"}, DownloaderStatus::STOP),
                          List("b", "B", {"a"}, DownloaderStatus::STOP)}});
  const std::string table = RenderLibrary(looped, FixtureFiles);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
}

TEST(AdditionPlanTest, APageAtTheTopOfTheLibraryIsNamedInsteadOfAdded) {
  LibraryView library = Fixture();
  rpc::MediaList talks =
      List("9f000002", "Talks", {"1a2c0003", "0b000004"}, DownloaderStatus::DOWNLOADING);
  talks.meta.page = "http://host/talks";
  library.Apply(ListsPush{{talks}});
  // Its entries tell the list's status, not the one the engine keeps.
  library.Apply(ItemsPush{{Item("1a2c0003", "9f000002", "Keynote", DownloaderStatus::FINISHED, kMiB,
                                "/media/Talks/Keynote.mp4")}});
  struct Case {
    const char* url;
    const char* held;  // empty: added
  };
  const Case cases[] = {
      {"http://host/1a2b0001", "Already in the library: 1a2b0001 demo (FINISHED)"},
      {"http://host/talks", "Already in the library: 9f000002 Talks (FINISHED)"},
      // Not resolved yet: its address stands for its title.
      {"http://host/4d000007", "Already in the library: 4d000007 http://host/4d000007 (RESOLVING)"},
      {"http://host/1a2b0001/", ""},  // another address
      {"http://HOST/1a2b0001", ""},
      {"http://host/1a2c0003", ""},  // an entry of a playlist
      {"http://host/ee000005", ""},  // no longer in the root list
      {"http://host/unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const AdditionPlan plan = PlanAddition(library, {c.url}, /*again=*/false);
    if (*c.held) {
      EXPECT_THAT(plan.to_add, IsEmpty());
      EXPECT_THAT(plan.held, ElementsAre(c.held));
    } else {
      EXPECT_THAT(plan.to_add, ElementsAre(c.url));
      EXPECT_THAT(plan.held, IsEmpty());
    }
    const AdditionPlan again = PlanAddition(library, {c.url}, /*again=*/true);
    EXPECT_THAT(again.to_add, ElementsAre(c.url));
    EXPECT_THAT(again.held, IsEmpty());
  }
  // The others of one addition are added, in their order.
  const AdditionPlan mixed =
      PlanAddition(library, {"http://host/new", "http://host/1a2b0001", "http://host/b"}, false);
  EXPECT_THAT(mixed.to_add, ElementsAre("http://host/new", "http://host/b"));
  EXPECT_EQ(mixed.held.size(), 1U);
  // An address named twice in one addition is added once, unless again.
  const AdditionPlan twice =
      PlanAddition(library, {"http://host/new", "http://host/b", "http://host/new"}, false);
  EXPECT_THAT(twice.to_add, ElementsAre("http://host/new", "http://host/b"));
  EXPECT_THAT(twice.held, ElementsAre("Named twice: http://host/new is added once"));
  EXPECT_THAT(PlanAddition(library, {"http://host/new", "http://host/new"}, true).to_add,
              ElementsAre("http://host/new", "http://host/new"));
}

}  // namespace
}  // namespace strandway::cli
