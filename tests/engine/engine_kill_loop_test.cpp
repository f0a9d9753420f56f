// The engine killed at random moments while it downloads and resolves,
// twenty times in a row: every start finds the whole library, each record
// once, and in the end every download completes byte for byte. Killed while
// it files long playlists, it leaves no list naming a record it does not
// hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseService.h"
#include "models/base64.h"
#include "models/media.h"
#include "models/media_database.h"
#include "support/engine_fixture.h"
#include "support/media_http_server.h"

namespace strandway::testing {
namespace {

using rpc::DownloaderStatus;

// Engines are killed with SIGKILL at random moments, and the tests then check what their LevelDB
// library still holds. One test restarts the engine on the same folder after each kill, asks it
// over RPC for the root list and the records, and at the end lets the downloads finish to compare
// their bytes. The other opens the store itself once the engine is dead, because LevelDB lets only
// one process hold a database at a time. Both draw the delay before each kill from a seed that
// they print.
constexpr int kKills = 20;

// Queries are one-way calls, so their answers come back as pushes recorded by `front_`. The
// helpers tell an answer from earlier pushes by its position in that record.
class EngineKillLoopTest : public EngineFixture {
 protected:
  // The records pushed in answer to a query of `uuids`, by identifier;
  // nothing when they do not all come.
  std::optional<std::map<std::string, rpc::MediaItem>> Query(
      const std::vector<std::string>& uuids) {
    rpc::DatabaseService_query_medias_args query;
    query.uuids = uuids;
    // Counted before the call goes out, so that an answer arriving at once still lies past this
    // index.
    const size_t pushed_before = ItemsIn(front_.Events()).size();
    if (!Send(OneWayCall("DatabaseService:query_medias", query))) return std::nullopt;
    std::map<std::string, rpc::MediaItem> answered;
    const bool all = front_.WaitFor([&](const FrontEndEvents& events) {
      const std::vector<rpc::MediaItem> pushed = ItemsIn(events);
      for (size_t i = pushed_before; i < pushed.size(); ++i)
        answered[pushed[i].meta.uuid] = pushed[i];
      // The predicate may scan the same events again; keyed by identifier, a record pushed twice
      // counts once and its latest push stays. The identifiers asked for must therefore be
      // distinct: with one repeated, the map would stay smaller than `uuids`.
      return answered.size() == uuids.size();
    });
    if (!all) return std::nullopt;
    return answered;
  }

  // The members of the library's root list, as the engine pushes it.
  std::optional<std::vector<std::string>> RootMembers() {
    rpc::DatabaseService_query_medias_args query;
    query.uuids = {kRootId};
    const size_t lists_before = ListsIn(front_.Events()).size();
    if (!Send(OneWayCall("DatabaseService:query_medias", query))) return std::nullopt;
    std::optional<std::vector<std::string>> members;
    // The wait's own result is not needed: without an answer `members` stays unset, which differs
    // from a root list that came back empty.
    front_.WaitFor([&](const FrontEndEvents& events) {
      const std::vector<rpc::MediaList> lists = ListsIn(events);
      for (size_t i = lists_before; i < lists.size(); ++i) {
        if (lists[i].meta.uuid == kRootId) members = lists[i].items;
      }
      return members.has_value();
    });
    return members;
  }

  // One server lasts for the whole test, so the addresses stored in the library stay valid from
  // one engine to the next.
  MediaHttpServer server_;
};

TEST_F(EngineKillLoopTest, TheLibraryAndTheDownloadsSurviveTwentyKills) {
  const unsigned seed = std::random_device{}();
  std::printf("kill moments from seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 600);

  std::vector<std::string> contents;
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < 3; ++i) {
    // Sizes of 3145728, 3146728 and 3147728 bytes and seeds 60, 61 and 62 tell the clips apart, so
    // one saved in another's place fails the final comparison.
    contents.push_back(TestBytes(3 * 1024 * 1024 + i * 1000, 60 + i));
    const std::string path = "/clip" + std::to_string(i);
    server_.Serve(path, {contents.back(), 1024 * 1024});
    urls.push_back(server_.Url(path));
  }
  ASSERT_TRUE(StartEngine(3));
  const std::vector<rpc::MediaItem> items = AddMediaPages(urls);
  ASSERT_EQ(items.size(), urls.size()) << engine_->Stderr();
  std::vector<std::string> uuids;
  for (const rpc::MediaItem& item : items) uuids.push_back(item.meta.uuid);

  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    // Asked for again in each round, since a restarted engine is expected to have no download
    // running.
    ASSERT_TRUE(Download("start_tasks", uuids));
    rpc::DatabaseService_refresh_medias_args refresh;
    // The refreshed record rotates: kills 0, 1, 2 and 3 take records 0, 1, 2 and 0.
    refresh.uuids = {uuids[static_cast<size_t>(kill) % uuids.size()]};
    ASSERT_TRUE(Send(OneWayCall("DatabaseService:refresh_medias", refresh)));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    engine_->Signal(SIGKILL);
    // The dead engine must be gone before the next one starts, because it holds the port and the
    // store's lock.
    ASSERT_TRUE(engine_->WaitForExit().has_value());

    ASSERT_TRUE(StartEngine(3)) << "the library does not open after the kill";
    std::optional<std::vector<std::string>> members = RootMembers();
    ASSERT_TRUE(members) << engine_->Stderr();
    // The match ignores order but not number: a root list naming one of the three records twice
    // fails, as does one that lacks a record.
    EXPECT_THAT(*members, ::testing::UnorderedElementsAreArray(uuids));
    std::optional<std::map<std::string, rpc::MediaItem>> stored = Query(uuids);
    ASSERT_TRUE(stored) << "a record is missing: " << engine_->Stderr();
    for (const rpc::MediaItem& item : items) {
      const rpc::MediaItem& now = stored->at(item.meta.uuid);
      EXPECT_EQ(now.meta.path, item.meta.path);
      EXPECT_FALSE(now.chunks.empty());
      EXPECT_NE(now.status, DownloaderStatus::DOWNLOADING) << "nothing runs after a start";
    }
  }

  // Cuts the address back to the path it was served under, such as "/clip1"; this works because
  // those paths hold a single slash.
  for (const std::string& url : urls) server_.SetSpeed(url.substr(url.rfind('/')), 0);
  ASSERT_TRUE(Download("start_tasks", uuids));
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(WaitForStatus(items[i].meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_EQ(ReadFile(items[i].meta.path), contents[i]) << items[i].meta.path;
  }
}

// The members that the lists of the stopped engine's library name without
// a record of their own, as "list: member".
std::vector<std::string> MembersWithoutRecords(const std::string& library) {
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(leveldb::Options(), library, &opened);
  // Returned as an entry, so that a caller checking for an empty result fails on a store that does
  // not open.
  if (!status.ok()) return {"the library does not open: " + status.ToString()};
  std::unique_ptr<leveldb::DB> db(opened);
  std::set<std::string> keys;
  std::vector<rpc::MediaList> lists;
  // Declared after `db` and so destroyed before it, as LevelDB requires of its iterators.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // All keys are gathered before any member is looked up, since the walk goes in byte order and
    // a list may come before its members. A value that does not decode as a list still counts as a
    // record here.
    keys.insert(it->key().ToString());
    Result<Media> media = MediaFromBinary(std::string_view(it->value().data(), it->value().size()));
    if (media.ok() && IsList(media.value()))
      lists.push_back(std::get<rpc::MediaList>(media.value()));
  }
  std::vector<std::string> missing;
  for (const rpc::MediaList& list : lists) {
    for (const std::string& member : list.items) {
      if (keys.count(member) == 0) missing.push_back(list.meta.uuid + ": " + member);
    }
  }
  return missing;
}

// The rounds share one working folder, so each start opens what the last kill left, and each check
// covers the lists of earlier rounds too.
TEST_F(EngineKillLoopTest, AKillWhileLongListsAreAddedLeavesNoMemberWithoutItsRecord) {
  constexpr int kRounds = 4;
  constexpr int kEntries = 3000;
  const unsigned seed = std::random_device{}();
  std::printf("kill moments from seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 80);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ASSERT_TRUE(StartEngine(3));
    const std::string page = "https://video.example/list-" + std::to_string(round);
    // The round's single digit completes the last group of twelve, so `kRounds` may not exceed 10.
    // Choosing the identifier here lets the wait below recognise the list.
    const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(round);
    std::string data = R"({"uuid": ")" + uuid + R"(", "title": ")" + EncodeBase64("List") +
                       R"(", "page": ")" + page + R"(", "entries": [)";
    for (int i = 0; i < kEntries; ++i) {
      if (i > 0) data += ",";
      data += R"({"page": ")" + page + "/" + std::to_string(i) + R"("})";
    }
    data += "]}";
    rpc::DatabaseService_add_media_by_data_args add;
    add.data = data;
    ASSERT_TRUE(Send(OneWayCall("DatabaseService:add_media_by_data", add)));
    // Killed while the list is filed: its stand-in has been stored and
    // pushed, its entries are on their way.
    ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
      for (const rpc::MediaList& list : ListsIn(events)) {
        if (list.meta.uuid == uuid) return true;
      }
      return false;
    })) << engine_->Stderr();
    // The delay of 0 to 80 ms runs from the list's first push, not from the call, so the time
    // taken to receive and parse 3000 entries does not use it up.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    engine_->Signal(SIGKILL);
    ASSERT_TRUE(engine_->WaitForExit().has_value());
    const std::vector<std::string> missing = MembersWithoutRecords(work_ + "/" + kDatabaseDir);
    EXPECT_TRUE(missing.empty()) << missing.size() << " members without a record, the first "
                                 << (missing.empty() ? "" : missing.front());
  }
}

}  // namespace
}  // namespace strandway::testing
