// The web front end's view of the engine: what the page's requests ask for,
// the library as the API gives it, the records it still has to ask the
// engine for, and the calls that take an addition to its download.

#include "cli/web_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/addition_tracker.h"
#include "cli/library_json.h"
#include "cli/web_api.h"
#include "cli/web_front_end.h"
#include "models/base64.h"
#include "models/reserved_file.h"
#include "support/scratch_dir.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using Call = AdditionTracker::Call;

// With resolved=false the item keeps no title and no chunks, which is how these tests stand for a
// page the engine has not described yet. The page address is derived from the uuid, so a test that
// needs two records of one page must overwrite meta.page.
rpc::MediaItem Item(const std::string& uuid, const std::string& parent,
                    DownloaderStatus::type status, bool resolved = true) {
  rpc::MediaItem item;
  item.meta.uuid = uuid;
  item.meta.parent = parent;
  item.meta.page = "http://host/" + uuid;
  if (resolved) {
    item.meta.title = EncodeBase64("title " + uuid);
    item.chunks.emplace_back();
  }
  item.status = status;
  return item;
}

// An empty uuid makes the root list, whose members are the library's top-level records, oldest
// first. The status is DOWNLOADING whatever the members are doing, so a test that expects another
// list status has to set it itself.
rpc::MediaList List(const std::string& uuid, const std::string& parent,
                    std::vector<std::string> members) {
  rpc::MediaList list;
  list.meta.uuid = uuid;
  list.meta.parent = parent;
  list.meta.is_list = true;
  list.meta.title = EncodeBase64("list " + uuid);
  list.items = std::move(members);
  list.status = DownloaderStatus::DOWNLOADING;
  return list;
}

TEST(WebApiTest, ActionsReadFromTheirBodies) {
  rpc::Configuration config;
  config.output_format = "Mp3";
  struct Case {
    const char* name;
    const char* body;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"add", R"({"addresses": "http://host/a.mp4\n\n  host.org/b.mp4  \n", "format": "mp4"})", ""},
      {"add", R"({"addresses": ["http://host/a.mp4"]})", ""},
      {"add", R"({"addresses": "http://host/a.mp4\nftp://host/b", "format": "Mp4"})",
       "only http:// and https://"},
      {"add", R"({"addresses": "  \n "})", "at least one address"},
      {"add", R"({"addresses": 5})", "\"addresses\" must be"},
      {"add", R"({"addresses": [5]})", "must hold texts"},
      {"add", R"({"addresses": "http://host/a", "format": "ogg"})", "\"format\" must be"},
      {"add", R"({"addresses": "http://host/a", "extra": 1})", "Unknown field \"extra\""},
      {"add", R"({"addresses": "http://host/a", "max_height": -1})", "\"max_height\" must be"},
      {"add", R"({"addresses": "http://host/a", "max_height": "720"})", "\"max_height\" must be"},
      {"add", R"({"addresses": "http://host/a", "again": true})", ""},
      {"add", R"({"addresses": "http://host/a", "again": 1})", "\"again\" must be true or false"},
      {"settings", R"({"max_height": 1080.5})", "\"max_height\" must be a whole number"},
      {"start", R"({"ids": ["a", "b", "a"]})", ""},
      {"start", R"({"ids": []})", "not empty"},
      {"pause", R"({"ids": "a"})", "must be a list"},
      {"refresh", R"({"ids": [""]})", "must hold record identifiers"},
      {"open", R"({"ids": [1]})", "must hold record identifiers"},
      {"remove", R"({"ids": ["a"], "files": true})", ""},
      {"remove", R"({"ids": ["a"], "files": "yes"})", "\"files\" must be"},
      {"start", R"({"ids": ["a"], "files": true})", "Unknown field \"files\""},
      {"settings", R"({"max_downloads": 4})", ""},
      {"settings", R"({"movie_folder": "/srv/media/", "output_format": "MP3"})", ""},
      {"settings", R"({"movie_folder": "media"})", "absolute path"},
      {"settings", R"({"max_downloads": 0})", "from 1 to 1000"},
      {"settings", R"({"max_downloads": 1001})", "from 1 to 1000"},
      {"settings", R"({"max_downloads": 2.5})", "from 1 to 1000"},
      {"settings", R"({"output_format": "avi"})", "\"output_format\" must be"},
      {"settings", R"({})", "at least one setting"},
      {"start", R"(not json)", "JSON object"},
      {"start", R"([1, 2])", "JSON object"},
      {"play", R"({"ids": ["a"]})", "No such action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    Result<WebAction> action = ParseAction(c.name, c.body, config);
    if (*c.refusal) {
      ASSERT_FALSE(action.ok());
      EXPECT_THAT(action.status().message(), HasSubstr(c.refusal));
    } else {
      EXPECT_TRUE(action.ok()) << action.status().message();
    }
  }
}

TEST(WebApiTest, ActionsCarryWhatWasAsked) {
  rpc::Configuration config;
  config.output_format = "Mp3";
  Result<WebAction> add = ParseAction(
      "add", R"({"addresses": "http://host/a.mp4\n\n  host.org/my b.mp4  \n"})", config);
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(add.value().kind, WebAction::Kind::kAdd);
  EXPECT_THAT(add.value().addresses,
              ElementsAre("http://host/a.mp4", "http://host.org/my%20b.mp4"));
  // Without a format, the configured one.
  EXPECT_EQ(add.value().format, "Mp3");
  EXPECT_EQ(
      ParseAction("add", R"({"addresses": "h.org/a", "format": "mp4"})", config).value().format,
      "Mp4");
  EXPECT_EQ(ParseAction("add", R"({"addresses": "h.org/a"})", std::nullopt).value().format, "Mp4");

  // What an addition gives: the one it names, else the configured default.
  rpc::Configuration capped;
  capped.output_format = "Mp4";
  capped.max_height = 720;
  struct Choice {
    const char* body;
    const rpc::Configuration& config;
    const char* format;
    int32_t max_height;
  };
  const Choice choices[] = {
      {R"({"addresses": "h.org/a", "format": "m4a"})", capped, "M4a", 0},
      {R"({"addresses": "h.org/a", "format": "Mp3", "max_height": 480})", capped, "Mp3", 0},
      {R"({"addresses": "h.org/a", "format": "Mp4", "max_height": 480})", config, "Mp4", 480},
      {R"({"addresses": "h.org/a", "max_height": 1080})", config, "Mp4", 1080},
      {R"({"addresses": "h.org/a", "format": "Mp4", "max_height": 0})", capped, "Mp4", 0},
      {R"({"addresses": "h.org/a"})", capped, "Mp4", 720},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.body);
    Result<WebAction> chosen = ParseAction("add", c.body, c.config);
    ASSERT_TRUE(chosen.ok()) << chosen.status().message();
    EXPECT_EQ(chosen.value().format, c.format);
    EXPECT_EQ(chosen.value().max_height, c.max_height);
  }
  EXPECT_EQ(ParseAction("settings", R"({"max_height": 1440})", {}).value().default_max_height,
            1440);

  Result<WebAction> remove =
      ParseAction("remove", R"({"ids": ["a", "b", "a"], "files": true})", {});
  ASSERT_TRUE(remove.ok());
  EXPECT_EQ(remove.value().kind, WebAction::Kind::kRemove);
  EXPECT_THAT(remove.value().ids, ElementsAre("a", "b"));
  EXPECT_TRUE(remove.value().with_files);

  Result<WebAction> settings =
      ParseAction("settings", R"({"movie_folder": "/srv//media/", "output_format": "mp3"})", {});
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value().movie_folder, "/srv/media");
  EXPECT_EQ(settings.value().output_format, "Mp3");
  EXPECT_FALSE(settings.value().max_downloads);
  // A file is no folder to download to.
  const std::string file = "/proc/self/exe";
  EXPECT_THAT(
      ParseAction("settings", R"({"movie_folder": ")" + file + "\"}", {}).status().message(),
      HasSubstr("is not a folder"));
}

// The root list is walked backwards while a playlist's entries keep their own order: {old,
// playlist, new} with {e1, e2} inside gives new, playlist, e1, e2, old.
TEST(WebLibraryTest, RecordsNewestFirstWithListMembersBelow) {
  WebLibrary library;
  // Time is passed in rather than read from the clock, so a fixed point keeps the results
  // independent of how fast the test runs.
  const Clock::time_point now{};
  library.Apply(ListsPush{{List("", "", {"old", "playlist", "new"})}}, now);
  library.Apply(ListsPush{{List("playlist", "", {"e1", "e2"})}}, now);
  rpc::MediaItem failed = Item("old", "", DownloaderStatus::ERRORS);
  failed.meta.extend_info["error"] = "The server answered 404";
  library.Apply(ItemsPush{{failed, Item("e1", "playlist", DownloaderStatus::FINISHED),
                           Item("e2", "playlist", DownloaderStatus::DOWNLOADING),
                           Item("new", "", DownloaderStatus::STOP, /*resolved=*/false)}},
                now);
  // Known, but no list names it: not in the library.
  library.Apply(ItemsPush{{Item("stray", "", DownloaderStatus::FINISHED)}}, now);

  nlohmann::json answer = nlohmann::json::parse(library.LibraryJson(now));
  std::vector<std::string> order;
  for (const auto& record : answer["records"]) order.push_back(record["id"]);
  EXPECT_THAT(order, ElementsAre("new", "playlist", "e1", "e2", "old"));
  const auto& records = answer["records"];
  // The engine's status for this item is STOP, but without a title and chunks it is shown as
  // RESOLVING, with its page address in place of the title.
  EXPECT_EQ(records[0]["status"], "RESOLVING");
  EXPECT_EQ(records[0]["title"], "http://host/new");
  EXPECT_EQ(records[1]["status"], "DOWNLOADING");
  EXPECT_EQ(records[1]["entries"]["total"], 2);
  EXPECT_EQ(records[1]["entries"]["finished"], 1);
  EXPECT_EQ(records[2]["depth"], 1);
  // FINISHED alone makes the fraction 1.0; the item's single chunk is default-constructed and
  // carries no byte counts.
  EXPECT_EQ(records[2]["fraction"], 1.0);
  EXPECT_EQ(records[4]["status"], "ERRORS");
  EXPECT_EQ(records[4]["error"], "The server answered 404");
  // No ConnectionPush or ConfigPush was applied, so the answer reports no connection and a null
  // config.
  EXPECT_EQ(answer["engine"]["connected"], false);
  EXPECT_TRUE(answer["config"].is_null());

  // An identifier counts as known only if the lists lead to it from the root. That leaves out
  // "stray", although its item is held, and the root's own empty identifier.
  EXPECT_THAT(library.Unknown({"e1", "stray", "nothing", ""}), ElementsAre("stray", "nothing", ""));
  EXPECT_FALSE(library.RecordJson("stray", now));
  ASSERT_TRUE(library.RecordJson("e2", now));
  EXPECT_EQ(nlohmann::json::parse(*library.RecordJson("e2", now))["depth"], 1);
}

TEST(WebLibraryTest, AddressesHeldAtTheTopAreNamedWithTitleAndStatus) {
  WebLibrary library;
  const Clock::time_point now{};
  rpc::MediaList playlist = List("playlist", "", {"e1"});
  playlist.meta.page = "http://host/list";
  library.Apply(ListsPush{{List("", "", {"a", "playlist"}), playlist}}, now);
  library.Apply(ItemsPush{{Item("a", "", DownloaderStatus::PAUSE),
                           Item("e1", "playlist", DownloaderStatus::FINISHED)}},
                now);
  const std::vector<WebLibrary::Held> held =
      library.HeldAtTop({"http://host/e1", "http://host/list", "http://host/a/", "http://host/a"});
  ASSERT_EQ(held.size(), 2U);
  EXPECT_EQ(held[0].address, "http://host/list");
  EXPECT_EQ(held[0].uuid, "playlist");
  EXPECT_EQ(held[0].title, "list playlist");
  EXPECT_EQ(held[0].status, "FINISHED");
  EXPECT_EQ(held[1].address, "http://host/a");
  EXPECT_EQ(held[1].status, "PAUSE");
  // The flag that adds them anyway.
  EXPECT_FALSE(ParseAction("add", R"({"addresses": "http://host/a"})", {}).value().again);
  EXPECT_TRUE(
      ParseAction("add", R"({"addresses": "http://host/a", "again": true})", {}).value().again);
}

// The page shows downloads that are not under way as their files on disk
// stand: a stopped one's share, a failed one's bytes beside the server's
// length; and never a whole share for a file that is not whole.
TEST(WebLibraryTest, FiguresOfDownloadsNotUnderWayComeFromTheDisk) {
  testing::ScratchDir scratch;
  WebLibrary library;
  const Clock::time_point now{};
  auto on_disk = [&](const std::string& uuid, DownloaderStatus::type status, int64_t length,
                     int64_t part_bytes) {
    rpc::MediaItem item = Item(uuid, "", status);
    item.meta.path = scratch.path() + "/" + uuid + ".mp4";
    item.length = length;
    std::ofstream(item.meta.path + ".part") << std::string(part_bytes, 'x');
    return item;
  };
  library.Apply(ListsPush{{List("", "", {"stopped", "failed", "passed"})}}, now);
  library.Apply(ItemsPush{{on_disk("stopped", DownloaderStatus::STOP, 4000, 1000),
                           on_disk("failed", DownloaderStatus::ERRORS, 20000, 1000),
                           on_disk("passed", DownloaderStatus::DOWNLOADING, 1000, 0)}},
                now);
  // A stream's estimated length, passed by its bytes.
  ReportPush report;
  report.kind = ReportPush::Kind::kBytesRead;
  report.uuid = "passed";
  report.count = 2000;
  library.Apply(report, now);

  std::map<std::string, nlohmann::json> records;
  const nlohmann::json answer = nlohmann::json::parse(library.LibraryJson(now));
  for (const auto& record : answer["records"]) {
    records[record["id"]] = record;
  }
  EXPECT_EQ(records["stopped"]["bytes"], 1000);
  EXPECT_DOUBLE_EQ(records["stopped"]["fraction"].get<double>(), 0.25);
  EXPECT_EQ(records["failed"]["bytes"], 1000);
  EXPECT_EQ(records["failed"]["length"], 20000);
  EXPECT_LT(records["passed"]["fraction"].get<double>(), 1.0);
}

// Apply returns the keys of what a push touched. ElementsAre compares order too, so these
// expectations also fix the order in which the keys come back.
TEST(WebLibraryTest, ChangesAreKeyedByWhatTheyChange) {
  WebLibrary library;
  const Clock::time_point now{};
  EXPECT_THAT(library.Apply(ListsPush{{List("", "", {"a"})}}, now),
              ElementsAre(WebLibrary::kShapeKey, ""));
  // A new item changes the library's shape; a status change of an entry
  // changes its list's figures too.
  EXPECT_THAT(library.Apply(ItemsPush{{Item("a", "", DownloaderStatus::PENDING)}}, now),
              ElementsAre(WebLibrary::kShapeKey, "a"));
  // Repeating an identical item still reports its key, but not the shape, because the item is no
  // longer new.
  EXPECT_THAT(library.Apply(ItemsPush{{Item("a", "", DownloaderStatus::PENDING)}}, now),
              ElementsAre("a"));
  EXPECT_THAT(library.Apply(ListsPush{{List("l", "", {"x"})}}, now),
              ElementsAre(WebLibrary::kShapeKey, "l"));
  // The same members again leave the shape alone; only the list's own key is reported.
  EXPECT_THAT(library.Apply(ListsPush{{List("l", "", {"x"})}}, now), ElementsAre("l"));
  library.Apply(ItemsPush{{Item("x", "l", DownloaderStatus::PENDING)}}, now);
  // The parent "l" is reported with its entry because its finished and total figures depend on the
  // entries' statuses.
  EXPECT_THAT(library.Apply(ItemsPush{{Item("x", "l", DownloaderStatus::DOWNLOADING)}}, now),
              ElementsAre("l", "x"));
  ReportPush report;
  report.kind = ReportPush::Kind::kBytesRead;
  report.uuid = "x";
  // A byte report touches the item alone: unlike the status change above, it does not name the
  // list "l".
  EXPECT_THAT(library.Apply(report, now), ElementsAre("x"));
  report.uuid = "unknown";
  EXPECT_THAT(library.Apply(report, now), IsEmpty());
  EXPECT_THAT(library.Apply(ConfigPush{}, now), ElementsAre(WebLibrary::kConfigKey));
  EXPECT_THAT(library.Apply(ConnectionPush{true}, now), IsEmpty());
}

TEST(WebLibraryTest, FilesOnlyOfRecordsInTheLibrary) {
  WebLibrary library;
  const Clock::time_point now{};
  rpc::MediaItem item = Item("a", "", DownloaderStatus::FINISHED);
  item.meta.path = "/srv/media/a.mp4";
  item.meta.thumb_path = "/srv/media/a.jpg";
  rpc::MediaItem stray = Item("b", "", DownloaderStatus::FINISHED);
  stray.meta.path = "/srv/media/b.mp4";
  rpc::MediaItem out = Item("c", "", DownloaderStatus::FINISHED);
  out.meta.path = "/srv/media/../secret.txt";
  out.meta.thumb_path = "/srv/other/c.jpg";
  library.Apply(ListsPush{{List("", "", {"a", "list", "c"})}}, now);
  library.Apply(ListsPush{{List("list", "", {})}}, now);
  library.Apply(ItemsPush{{item, stray, out}}, now);
  EXPECT_FALSE(library.FilePath("a", false)) << "the movie folder is not known yet";
  ConfigPush config;
  config.config.movie_path = "/srv/media";
  library.Apply(config, now);
  // Outside the movie folder: never served.
  EXPECT_FALSE(library.FilePath("c", false));
  EXPECT_FALSE(library.FilePath("c", true));
  EXPECT_EQ(library.FilePath("a", false), "/srv/media/a.mp4");
  EXPECT_EQ(library.FilePath("a", true), "/srv/media/a.jpg");
  EXPECT_FALSE(library.FilePath("b", false));
  EXPECT_FALSE(library.FilePath("list", true));
  EXPECT_FALSE(library.FilePath("", false));
  EXPECT_FALSE(library.FilePath("nothing", false));
  // Removed: its list no longer names it.
  library.Apply(ListsPush{{List("", "", {"list"})}}, now);
  EXPECT_FALSE(library.FilePath("a", false));
}

// After the user moves the movie folder, a record's earlier download lies
// outside it: the file the engine made for the record is still served, as
// the engine still resumes and removes it, and so is the thumbnail beside
// it; a note naming another file, and a thumbnail elsewhere, are not.
TEST(WebLibraryTest, AFileReservedBeforeTheMovieFolderMovedIsStillServed) {
  WebLibrary library;
  const Clock::time_point now{};
  rpc::MediaItem earlier = Item("d", "", DownloaderStatus::FINISHED);
  earlier.meta.path = "/srv/earlier/d.mp4";
  earlier.meta.thumb_path = "/srv/earlier/thumbnails/d.jpg";
  earlier.meta.extend_info[kReservedFileKey] = earlier.meta.path;
  rpc::MediaItem claiming = Item("e", "", DownloaderStatus::FINISHED);
  claiming.meta.path = "/home/u/.bashrc";
  claiming.meta.thumb_path = "/home/u/thumbnails/e.jpg";
  claiming.meta.extend_info[kReservedFileKey] = "/srv/earlier/e.mp4";
  rpc::MediaItem astray = Item("f", "", DownloaderStatus::FINISHED);
  astray.meta.path = "/srv/earlier/f.mp4";
  astray.meta.thumb_path = "/home/u/.ssh/id_rsa";
  astray.meta.extend_info[kReservedFileKey] = astray.meta.path;
  library.Apply(ListsPush{{List("", "", {"d", "e", "f"})}}, now);
  library.Apply(ItemsPush{{earlier, claiming, astray}}, now);
  ConfigPush config;
  config.config.movie_path = "/srv/media";
  library.Apply(config, now);
  EXPECT_EQ(library.FilePath("d", false), "/srv/earlier/d.mp4");
  EXPECT_EQ(library.FilePath("d", true), "/srv/earlier/thumbnails/d.jpg");
  EXPECT_FALSE(library.FilePath("e", false));
  EXPECT_FALSE(library.FilePath("e", true));
  EXPECT_EQ(library.FilePath("f", false), "/srv/earlier/f.mp4");
  EXPECT_FALSE(library.FilePath("f", true));
}

// MissingRecords compares a push with a library that has already taken it in, so each case applies
// the push, or its records, first.
TEST(WebFrontEndTest, MissingRecordsAreAskedFor) {
  LibraryView library;
  library.Apply(ListsPush{{List("", "", {"a", "l"})}});
  library.Apply(ListsPush{{List("l", "", {"x", "y", "x"})}});
  library.Apply(
      ItemsPush{{Item("a", "", DownloaderStatus::STOP), Item("x", "l", DownloaderStatus::STOP)}});
  // The entries not come yet, each once.
  EXPECT_THAT(MissingRecords(library, ListsPush{{List("l", "", {"x", "y", "x"})}}),
              ElementsAre("y"));
  // A new item comes before its list names it.
  const rpc::MediaItem added = Item("b", "", DownloaderStatus::STOP);
  library.Apply(ItemsPush{{added}});
  // The root list does not name "b" yet, so what is missing is the list itself, asked for by its
  // empty identifier.
  EXPECT_THAT(MissingRecords(library, ItemsPush{{added}}), ElementsAre(""));
  // "a" is already named by the root list, so nothing is asked for. The fallback to the other item
  // only avoids dereferencing an absent one, and would make the expectation fail.
  EXPECT_THAT(MissingRecords(library, ItemsPush{{library.Item("a") ? *library.Item("a") : added}}),
              IsEmpty());
  ReportPush report;
  report.uuid = "z";
  EXPECT_THAT(MissingRecords(library, report), ElementsAre("z"));
  report.uuid = "x";
  EXPECT_THAT(MissingRecords(library, report), IsEmpty());
  EXPECT_THAT(MissingRecords(library, ConfigPush{}), IsEmpty());
}

TEST(AdditionTrackerTest, AnAdditionIsFormattedResolvedAndQueued) {
  LibraryView library;
  AdditionTracker tracker;
  const Clock::time_point now{};
  const std::string url = "http://host/new";
  // A record of the same page from before is not the new one.
  library.Apply(ListsPush{{List("", "", {"old"})}});
  rpc::MediaItem old = Item("old", "", DownloaderStatus::FINISHED);
  old.meta.page = url;
  library.Apply(ItemsPush{{old}});
  tracker.Expect(url, "Mp3", library, now);
  tracker.Expect(url, "Mp4", library, now, 720);

  auto push = [&](const Push& p) {
    library.Apply(p);
    return tracker.Observe(p, library, now);
  };
  EXPECT_THAT(push(ItemsPush{{old}}), IsEmpty());
  rpc::MediaItem first = Item("n1", "", DownloaderStatus::STOP, /*resolved=*/false);
  first.meta.page = url;
  rpc::MediaItem second = first;
  second.meta.uuid = "n2";
  // Each addition takes one new record, in order.
  EXPECT_THAT(push(ItemsPush{{first}}), ElementsAre(Call{Call::Kind::kSettings, "n1", "Mp3"},
                                                    Call{Call::Kind::kRefresh, "n1", ""}));
  EXPECT_THAT(push(ItemsPush{{first}}), IsEmpty());
  EXPECT_THAT(push(ItemsPush{{second}}), ElementsAre(Call{Call::Kind::kSettings, "n2", "Mp4", 720},
                                                     Call{Call::Kind::kRefresh, "n2", ""}));
  // Resolved: a stopped item is queued; one the engine queued already is
  // left alone.
  first.meta.title = EncodeBase64("first");
  first.chunks.emplace_back();
  EXPECT_THAT(push(ItemsPush{{first}}), ElementsAre(Call{Call::Kind::kQueue, "n1", ""}));
  second.meta.title = EncodeBase64("second");
  second.chunks.emplace_back();
  second.status = DownloaderStatus::PENDING;
  EXPECT_THAT(push(ItemsPush{{second}}), IsEmpty());
  EXPECT_EQ(tracker.pending(), 0u);
}

TEST(AdditionTrackerTest, PlaylistsAreQueuedFailuresAndSilenceGivenUp) {
  LibraryView library;
  AdditionTracker tracker;
  const Clock::time_point now{};
  tracker.Expect("http://host/list", "Mp4", library, now);
  tracker.Expect("http://host/bad", "Mp4", library, now);
  tracker.Expect("http://host/never", "Mp4", library, now);
  auto push = [&](const Push& p, Clock::time_point at) {
    library.Apply(p);
    return tracker.Observe(p, library, at);
  };
  rpc::MediaItem list_page = Item("l", "", DownloaderStatus::STOP, false);
  list_page.meta.page = "http://host/list";
  rpc::MediaItem bad = Item("b", "", DownloaderStatus::STOP, false);
  bad.meta.page = "http://host/bad";
  // Two records claimed, each with a settings call and a refresh call, make four. The third
  // address has no record and goes on waiting.
  EXPECT_EQ(push(ItemsPush{{list_page, bad}}, now).size(), 4u);
  // The page became a playlist: queued as one.
  EXPECT_THAT(push(ListsPush{{List("l", "", {})}}, now),
              ElementsAre(Call{Call::Kind::kQueue, "l", ""}));
  bad.status = DownloaderStatus::ERRORS;
  // A failed page ends its addition without a call, which leaves only the address that never got a
  // record.
  EXPECT_THAT(push(ItemsPush{{bad}}, now), IsEmpty());
  EXPECT_EQ(tracker.pending(), 1u);
  // The push has nothing to do with the page; any observed push lets the tracker notice the time,
  // and three minutes without a record is enough for it to give the addition up.
  EXPECT_THAT(push(ConfigPush{}, now + std::chrono::minutes(3)), IsEmpty());
  EXPECT_EQ(tracker.pending(), 0u);
}

}  // namespace
}  // namespace strandway::cli
