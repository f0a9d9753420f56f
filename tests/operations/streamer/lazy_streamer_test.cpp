#include "operations/streamer/lazy_streamer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/timings.h"
#include "models/media_database.h"
#include "support/background_call.h"
#include "support/fake_streamer.h"
#include "support/library_fixture.h"
#include "support/poll.h"
#include "support/refresh_request_recorder.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using testing::BackgroundCall;
using testing::TestItem;
using testing::TestResolvedItem;
namespace fs = std::filesystem;

class LazyStreamerTest : public testing::LibraryFixture {
 protected:
  // A lazy streamer for `item`, stored first as the scheduler finds it: a
  // top-level item.
  std::shared_ptr<LazyStreamer> Queued(const rpc::MediaItem& item) {
    EXPECT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());
    return std::make_shared<LazyStreamer>(std::make_shared<SharedMediaItem>(item));
  }
  static void SetPoll(std::chrono::milliseconds poll) {
    Timings timings;
    timings.poll = poll;
    SetTimings(timings);
  }
  static void Update(const std::string& uuid, const std::function<void(rpc::MediaItem&)>& change) {
    ASSERT_TRUE(GetMediaDatabase()
                    .UpdateMedia(uuid,
                                 [&](Media& media) {
                                   change(std::get<rpc::MediaItem>(media));
                                   return true;
                                 })
                    .ok());
  }

  testing::FakeStreamers fakes_;
};

TEST_F(LazyStreamerTest, ResolvedItemStartsItsStreamerAtOnce) {
  SetPoll(1h);  // a wait would not end within the test's bound
  rpc::MediaItem item = TestResolvedItem("a", "https", "", DownloaderStatus::PENDING);
  item.meta.path = movies() + "/sub/a.mp4";
  auto lazy = Queued(item);
  auto queued_record = lazy->GetMedia();

  BackgroundCall start([lazy] { lazy->Start(); });
  ASSERT_TRUE(start.DoneWithin(5s));

  testing::FakeStreamerLog log = fakes_.Log();
  EXPECT_EQ(log.items["a"].kind, StreamerKind::kHttp);
  EXPECT_EQ(log.items["a"].starts, 1);
  EXPECT_TRUE(lazy->Delegating());
  EXPECT_EQ(StoredItem("a").status, DownloaderStatus::DOWNLOADING);
  EXPECT_EQ(lazy->GetMedia()->GetStatus(), DownloaderStatus::DOWNLOADING);
  // Made as any program's folder: 0777 less the file-creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(movies() + "/sub").permissions(), fs::perms(0777 & ~mask));

  // The concrete streamer downloads the record the scheduler holds, and
  // every later call reaches it.
  EXPECT_EQ(lazy->GetMedia(), queued_record);
  rpc::MediaItem longer = *lazy->GetMedia()->Get();
  longer.length = 8192;
  lazy->SetMedia(longer);
  EXPECT_EQ(queued_record->Get()->length, 8192);
  lazy->Pause();
  lazy->Start();
  log = fakes_.Log();
  EXPECT_EQ(log.items["a"].pauses, 1);
  EXPECT_EQ(log.items["a"].starts, 2);
  EXPECT_EQ(log.items["a"].made, 1);
}

// The wait runs on the streamer's own task: Start returns at once, and a
// newer record handed over is looked at without waiting for the next poll.
TEST_F(LazyStreamerTest, WaitsForTheItemToBeResolvedOnATaskOfItsOwn) {
  SetPoll(1h);
  auto lazy = Queued(TestItem("a", "", DownloaderStatus::PENDING));
  BackgroundCall start([lazy] { lazy->Start(); });
  ASSERT_TRUE(start.DoneWithin(5s));
  EXPECT_TRUE(lazy->Starting());
  lazy->Start();  // a second start while the first waits starts nothing more
  EXPECT_FALSE(lazy->WaitUntilSettled(50ms));

  rpc::MediaItem resolved = TestResolvedItem("a", "m3u8-dash", "", DownloaderStatus::PENDING);
  Update("a", [&](rpc::MediaItem& item) { item = resolved; });
  lazy->SetMedia(resolved);
  ASSERT_TRUE(lazy->WaitUntilSettled(5s));
  EXPECT_EQ(fakes_.Log().items["a"].kind, StreamerKind::kHopper);
  EXPECT_EQ(fakes_.Log().items["a"].starts, 1);
  EXPECT_EQ(StoredItem("a").status, DownloaderStatus::DOWNLOADING);
}

TEST_F(LazyStreamerTest, StartsNothingWhenTheItemIsNotToBeDownloaded) {
  SetPoll(10ms);
  struct Case {
    const char* name;
    rpc::MediaItem queued;
    // What happens to the stored item while the streamer waits; null: gone.
    std::function<void(rpc::MediaItem&)> change;
    DownloaderStatus::type stored;  // afterwards
  };
  const Case cases[] = {
      {"fails before it is resolved", TestItem("a", "", DownloaderStatus::PENDING),
       [](rpc::MediaItem& item) { item.status = DownloaderStatus::ERRORS; },
       DownloaderStatus::ERRORS},
      {"resolved but paused", TestItem("b", "", DownloaderStatus::PENDING),
       [](rpc::MediaItem& item) {
         item = TestResolvedItem("b", "http", "", DownloaderStatus::PAUSE);
       },
       DownloaderStatus::PAUSE},
      {"paused before it is resolved", TestItem("c", "", DownloaderStatus::PENDING),
       [](rpc::MediaItem& item) { item.status = DownloaderStatus::PAUSE; },
       DownloaderStatus::PAUSE},
      {"removed", TestItem("d", "", DownloaderStatus::PENDING), nullptr, DownloaderStatus::STOP},
      {"resolved, but paused in the library meanwhile",
       TestResolvedItem("e", "http", "", DownloaderStatus::PENDING),
       [](rpc::MediaItem& item) { item.status = DownloaderStatus::PAUSE; },
       DownloaderStatus::PAUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = c.queued.meta.uuid;
    auto lazy = Queued(c.queued);
    if (c.change) {
      Update(uuid, c.change);
    } else {
      ASSERT_TRUE(GetMediaDatabase().RemoveMedias({uuid}).ok());
    }
    lazy->Start();
    ASSERT_TRUE(lazy->WaitUntilSettled(5s));
    EXPECT_FALSE(lazy->Delegating());
    EXPECT_EQ(fakes_.Log().items.count(uuid), 0u);
    if (c.change) {
      EXPECT_EQ(StoredItem(uuid).status, c.stored);
    }
  }
}

TEST_F(LazyStreamerTest, PauseEndsTheWaitAndALaterStartWaitsAgain) {
  SetPoll(1h);
  auto lazy = Queued(TestItem("a", "", DownloaderStatus::PENDING));
  lazy->Pause();  // before any start: not kept for the next one
  lazy->Start();
  EXPECT_FALSE(lazy->WaitUntilSettled(50ms));
  lazy->Pause();
  ASSERT_TRUE(lazy->WaitUntilSettled(5s));
  EXPECT_FALSE(lazy->Delegating());
  EXPECT_EQ(StoredItem("a").status, DownloaderStatus::PENDING);

  lazy->Start();
  EXPECT_TRUE(lazy->Starting());
  Update("a", [](rpc::MediaItem& item) { item = TestResolvedItem("a"); });
  lazy->SetMedia(StoredItem("a"));
  ASSERT_TRUE(lazy->WaitUntilSettled(5s));
  EXPECT_TRUE(lazy->Delegating());
}

// The scheduler pauses a waiting item and starts it again in quick turns
// (made to wait, then started): the start comes while the first start is
// still ending, and runs once it has ended. A pause after such a start wins.
TEST_F(LazyStreamerTest, AStartAskedForWhileTheFirstStartEndsRunsAfterIt) {
  SetPoll(1h);
  auto resolve = [this](std::shared_ptr<LazyStreamer>& lazy, const std::string& uuid) {
    Update(uuid, [&](rpc::MediaItem& item) { item = TestResolvedItem(uuid); });
    lazy->SetMedia(StoredItem(uuid));
  };

  auto lazy = Queued(TestItem("a", "", DownloaderStatus::PENDING));
  lazy->Start();
  lazy->Pause();
  lazy->Start();
  resolve(lazy, "a");
  ASSERT_TRUE(lazy->WaitUntilSettled(5s));
  EXPECT_TRUE(lazy->Delegating());
  EXPECT_EQ(fakes_.Log().items["a"].starts, 1);

  auto paused = Queued(TestItem("b", "", DownloaderStatus::PENDING));
  paused->Start();
  paused->Start();
  paused->Pause();
  ASSERT_TRUE(paused->WaitUntilSettled(5s));
  resolve(paused, "b");
  EXPECT_FALSE(paused->WaitUntilSettled(0ms) && paused->Delegating());
  EXPECT_EQ(fakes_.Log().items.count("b"), 0u);
}

// An item nobody resolves is asked to be resolved once the grace is over,
// once; a refresh that comes and goes without resolving it ends the wait
// with a reason.
TEST_F(LazyStreamerTest, AsksForTheRefreshNobodyElseAskedFor) {
  Timings timings;
  timings.poll = 10ms;
  timings.resolve_grace = 100ms;
  SetTimings(timings);
  testing::RefreshRequestRecorder refreshes;
  auto lazy = Queued(TestItem("a", "", DownloaderStatus::DOWNLOADING));
  const auto began = std::chrono::steady_clock::now();
  lazy->Start();
  ASSERT_TRUE(refreshes.WaitFor("a"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_FALSE(lazy->WaitUntilSettled(100ms)) << "waits while the refresh runs";
  refreshes.Done("a");
  ASSERT_TRUE(lazy->WaitUntilSettled(5s));
  EXPECT_EQ(refreshes.Asked(), std::vector<std::string>{"a"});
  rpc::MediaItem stored = StoredItem("a");
  EXPECT_EQ(stored.status, DownloaderStatus::ERRORS);
  EXPECT_EQ(stored.meta.extend_info["error"], kNothingResolved);
  EXPECT_FALSE(lazy->Delegating());
}

// Nobody but the engine resolves a playlist's entries: their refresh is
// asked for at once.
TEST_F(LazyStreamerTest, AnEntryOfAPlaylistIsAskedToBeResolvedAtOnce) {
  Timings timings;
  timings.poll = 10ms;
  timings.resolve_grace = 60s;
  SetTimings(timings);
  testing::RefreshRequestRecorder refreshes;
  const rpc::MediaItem entry = TestItem("entry", "list", DownloaderStatus::DOWNLOADING);
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(testing::TestList("list"), {entry}).ok());
  auto lazy = std::make_shared<LazyStreamer>(std::make_shared<SharedMediaItem>(entry));
  lazy->Start();
  ASSERT_TRUE(refreshes.WaitFor("entry"));
  Update("entry", [](rpc::MediaItem& item) { item = TestResolvedItem("entry", "http", "list"); });
  refreshes.Done("entry");
  ASSERT_TRUE(lazy->WaitUntilSettled(5s));
  EXPECT_TRUE(lazy->Delegating());
}

TEST_F(LazyStreamerTest, ItemWithoutAStreamerIsRecordedAsFailed) {
  struct Case {
    const char* protocol;
    std::string reason;
  };
  const Case cases[] = {
      {"rtmp", kRtmpRefusal},
      {"rtmpe", kRtmpRefusal},
      {"rtsp", "Streamer not found for protocol: rtsp\n"},
      {"HTTP", "Streamer not found for protocol: HTTP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string uuid = std::string("item-") + c.protocol;
    auto lazy = Queued(TestResolvedItem(uuid, c.protocol, "", DownloaderStatus::PENDING));
    lazy->Start();
    EXPECT_FALSE(lazy->Delegating());
    EXPECT_EQ(fakes_.Log().items.count(uuid), 0u);
    rpc::MediaItem stored = StoredItem(uuid);
    EXPECT_EQ(stored.status, DownloaderStatus::ERRORS);
    EXPECT_EQ(stored.meta.extend_info["error"], c.reason);
    EXPECT_EQ(lazy->GetMedia()->GetStatus(), DownloaderStatus::ERRORS);
  }
}

// A refusal's saved record is published to the scheduler, which may hand a
// newer record over at once (a refresh saved right after it): that record
// is the one the streamer keeps, so that the scheduler can start it again.
TEST_F(LazyStreamerTest, ARecordHandedOverAfterARefusalIsKept) {
  class HandOver : public Observer {
   public:
    explicit HandOver(std::shared_ptr<LazyStreamer> lazy) : lazy_(std::move(lazy)) {}
    void Notify(const Event& event) override {
      const auto* medias = std::get_if<std::vector<Media>>(&event.Data);
      if (event.Type != events::kMediaUpdate || medias == nullptr) return;
      for (const Media& media : *medias) {
        const auto* item = std::get_if<rpc::MediaItem>(&media);
        if (item == nullptr || item->status != DownloaderStatus::ERRORS) continue;
        rpc::MediaItem refreshed = *item;
        refreshed.status = DownloaderStatus::PENDING;
        lazy_->SetMedia(refreshed);
        handed_ = true;
      }
    }
    bool handed() const { return handed_; }

   private:
    std::shared_ptr<LazyStreamer> lazy_;
    std::atomic<bool> handed_{false};
  };
  // The publication races the refusal's end: a few rounds give it chances.
  for (int round = 0; round < 20; ++round) {
    const std::string uuid = "refused-" + std::to_string(round);
    auto lazy = Queued(TestResolvedItem(uuid, "rtsp", "", DownloaderStatus::PENDING));
    HandOver hand_over(lazy);
    GetMediaDatabase().RegistObserver(&hand_over);
    lazy->Start();
    const bool handed = testing::PollUntil([&] { return hand_over.handed(); }, 5s);
    GetMediaDatabase().UnregistObserver(&hand_over);
    ASSERT_TRUE(handed) << round;
    EXPECT_EQ(lazy->GetMedia()->GetStatus(), DownloaderStatus::PENDING) << round;
  }
}

}  // namespace
}  // namespace strandway
