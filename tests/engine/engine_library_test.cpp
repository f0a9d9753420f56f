// The engine's library as a front end sees it: additions and removals over
// RPC reach the store in the working folder and outlive a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "models/media.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/stalled_front_end.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TProtocol;

// A one-way call of `name` with the given argument record.
std::string Call(const std::string& name, const BodyWriter& arguments) {
  return MessageBytes(name, T_ONEWAY, 1, arguments);
}

// Waits until the engine has served every call sent on `connection` so far:
// one connection's calls are served in order, so once a last query is
// logged, the calls before it are done.
bool WaitUntilServed(const EngineProcess& engine, RawConnection& connection) {
  return connection.Send(Call("DatabaseService:query_medias", StringListArgument({"served"}))) &&
         engine.WaitForStderr("QueryMedias() called with id:  [served]");
}

// The records of a stopped engine's store, by key.
std::map<std::string, Media> ReadStore(const std::string& path) {
  leveldb::DB* raw = nullptr;
  std::map<std::string, Media> records;
  if (!leveldb::DB::Open(leveldb::Options(), path, &raw).ok()) return records;
  std::unique_ptr<leveldb::DB> store(raw);
  std::unique_ptr<leveldb::Iterator> it(store->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    rpc::MediaList list = NewMediaList();
    FromBinary(it->value().ToString(), &list);
    if (list.meta.is_list) {
      records[it->key().ToString()] = list;
    } else {
      rpc::MediaItem item = NewMediaItem();
      FromBinary(it->value().ToString(), &item);
      records[it->key().ToString()] = item;
    }
  }
  return records;
}

TEST(EngineLibraryTest, PagesAddedOverRpcAreStoredAndRemovable) {
  ScratchDir dir;
  const std::string store = dir.path() + "/tamber1.0.db";
  {
    EngineProcess engine(dir.path());
    ASSERT_TRUE(engine.WaitUntilServing());
    RawConnection connection(kEnginePort);
    for (const char* page : {"https://media.example/a", "https://media.example/b"}) {
      ASSERT_TRUE(connection.Send(Call("DatabaseService:add_media_by_url", StringArgument(page))));
    }
    ASSERT_TRUE(WaitUntilServed(engine, connection)) << engine.Stderr();
    engine.Signal(SIGINT);
    ASSERT_EQ(engine.WaitForExit(), 0);
  }
  auto records = ReadStore(store);
  ASSERT_EQ(records.size(), 3u);
  const rpc::MediaList root = std::get<rpc::MediaList>(records.at(""));
  ASSERT_EQ(root.items.size(), 2u);
  std::vector<std::string> pages;
  for (const std::string& uuid : root.items) {
    const auto& item = std::get<rpc::MediaItem>(records.at(uuid));
    EXPECT_THAT(uuid, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(item.meta.parent, "");
    EXPECT_FALSE(item.meta.time.empty());
    pages.push_back(item.meta.page);
  }
  EXPECT_THAT(pages, ::testing::ElementsAre("https://media.example/a", "https://media.example/b"));

  // After a restart the first page is removed again.
  {
    EngineProcess engine(dir.path());
    ASSERT_TRUE(engine.WaitUntilServing());
    RawConnection connection(kEnginePort);
    ASSERT_TRUE(connection.Send(
        Call("DatabaseService:remove_medias", StringListArgument({root.items[0]}))));
    ASSERT_TRUE(WaitUntilServed(engine, connection)) << engine.Stderr();
    EXPECT_TRUE(engine.WaitForStderr("Media is removed from Database: " + root.items[0]));
    engine.Signal(SIGINT);
    ASSERT_EQ(engine.WaitForExit(), 0);
  }
  records = ReadStore(store);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_THAT(std::get<rpc::MediaList>(records.at("")).items,
              ::testing::ElementsAre(root.items[1]));
}

// A front end that registers and then never reads must hold up neither the
// additions nor the pushes to the other front end.
TEST(EngineLibraryTest, AFrontEndThatNeverReadsHoldsUpNoAddition) {
  ScratchDir dir;
  EngineProcess engine(dir.path());
  ASSERT_TRUE(engine.WaitUntilServing());
  StalledFrontEnd stalled;
  RecordingFrontEnd reading;
  ASSERT_TRUE(stalled.listening() && reading.listening());
  RawConnection control(kEnginePort);
  ASSERT_TRUE(
      control.Send(Call("ControlService:regist_client", StringArgument(stalled.address())) +
                   Call("ControlService:regist_client", StringArgument(reading.address()))));

  // The first page's push is far larger than the stalled connection holds,
  // so writing it there times out; the next hundred are small.
  constexpr size_t kPages = 101;
  std::string calls = Call("DatabaseService:add_media_by_url",
                           StringArgument("https://media.example/" + std::string(3 << 20, 'p')));
  for (size_t i = 1; i < kPages; ++i) {
    calls += Call("DatabaseService:add_media_by_url",
                  StringArgument("https://media.example/" + std::to_string(i)));
  }
  RawConnection adder(kEnginePort);
  ASSERT_TRUE(adder.Send(calls));

  // Each page is pushed when it is added, and again as the download queue
  // takes it up; the first push of each comes in the order of addition.
  auto first_pushes = [](const FrontEndEvents& events) {
    std::vector<rpc::MediaItem> firsts;
    std::set<std::string> seen;
    for (const FrontEndEvent& call : events) {
      if (call.method != "media_item_info") continue;
      for (const rpc::MediaItem& item : call.items) {
        if (seen.insert(item.meta.uuid).second) firsts.push_back(item);
      }
    }
    return firsts;
  };
  ASSERT_TRUE(reading.WaitFor(
      [&](const FrontEndEvents& events) { return first_pushes(events).size() >= kPages; },
      // Each push that fills the stalled connection holds the send turn
      // until its write times out, and the front end is connected again at
      // the next push.
      std::chrono::seconds(100)))
      << first_pushes(reading.Events()).size() << " pages pushed; the engine's log ends:\n"
      << engine.Stderr().substr(engine.Stderr().size() > 8000 ? engine.Stderr().size() - 8000 : 0);
  std::vector<rpc::MediaItem> pushed = first_pushes(reading.Events());
  ASSERT_EQ(pushed.size(), kPages);
  for (size_t i = 1; i < kPages; ++i) {
    EXPECT_EQ(pushed[i].meta.page, "https://media.example/" + std::to_string(i));
  }
  EXPECT_TRUE(stalled.WaitForAccepted(2)) << "the stalled front end was not reconnected";

  engine.Signal(SIGINT);
  ASSERT_EQ(engine.WaitForExit(), 0);
  auto records = ReadStore(dir.path() + "/tamber1.0.db");
  EXPECT_EQ(std::get<rpc::MediaList>(records.at("")).items.size(), kPages);
}

}  // namespace
}  // namespace strandway::testing
