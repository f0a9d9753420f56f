#include "operations/stream_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/timings.h"
#include "models/media_database.h"
#include "operations/stored_status.h"
#include "operations/streamer/lazy_streamer.h"
#include "support/fake_streamer.h"
#include "support/library_fixture.h"
#include "support/poll.h"
#include "support/refresh_request_recorder.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeStreamerLog;
using ::testing::IsEmpty;
using testing::TestList;
using testing::TestResolvedItem;

// The process-wide scheduler (every test runs in a process of its own, and
// the library may still be notifying it when a test ends) against the
// process-wide library, with fake streamers for every protocol. It starts
// serving when the test says so.
class StreamSchedulerTest : public testing::LibraryFixture {
 protected:
  StreamSchedulerTest() {
    Timings timings;
    timings.poll = 10ms;
    SetTimings(timings);
  }
  ~StreamSchedulerTest() override { scheduler_.Stop(); }

  void Serve() { ASSERT_TRUE(scheduler_.Serve().ok()); }

  // Stores resolved top-level items; a serving scheduler queues them.
  void AddItems(const std::vector<std::string>& uuids,
                DownloaderStatus::type status = DownloaderStatus::STOP) {
    for (const std::string& uuid : uuids) {
      ASSERT_TRUE(GetMediaDatabase().AddMediaItem(TestResolvedItem(uuid, "http", "", status)).ok());
    }
  }

  std::vector<std::string> Queue() const {
    std::vector<std::string> uuids;
    for (const auto& streamer : scheduler_.Streamers()) uuids.push_back(streamer->GetUUID());
    return uuids;
  }
  std::vector<DownloaderStatus::type> StoredStatuses(const std::vector<std::string>& uuids) {
    std::vector<DownloaderStatus::type> statuses;
    for (const std::string& uuid : uuids) statuses.push_back(GetStatus(Stored(uuid)));
    return statuses;
  }
  std::vector<std::string> Running() const {
    std::vector<std::string> uuids;
    for (const auto& [uuid, calls] : fakes_.Log().items) {
      if (calls.running) uuids.push_back(uuid);
    }
    return uuids;
  }

  // Waits until the library and the scheduler have nothing more to do: in
  // two rounds in a row, the round's mark (AwaitNotifications) was the only
  // record published, and no pass was left to run after it.
  void Settle() {
    size_t seen = recorder_.Events().size();
    for (int quiet = 0, round = 0; quiet < 2; ++round) {
      ASSERT_LT(round, 100) << "the scheduler does not settle";
      size_t marked = AwaitNotifications();
      ASSERT_TRUE(scheduler_.WaitUntilIdle(10s));
      quiet = marked == seen + 1 && recorder_.Events().size() == marked ? quiet + 1 : 0;
      seen = recorder_.Events().size();
    }
  }

  StreamScheduler& scheduler_ = GetStreamScheduler();
  testing::FakeStreamers fakes_;
};

TEST_F(StreamSchedulerTest, QueuedItemsStartFrontFirstWithinTheLimit) {
  Serve();
  const std::vector<std::string> items = {"a", "b", "c", "d", "e"};
  AddItems(items);
  ASSERT_TRUE(fakes_.WaitForRunning({"a", "b", "c"}));
  Settle();

  EXPECT_THAT(Queue(), ElementsAreArray(items));
  EXPECT_THAT(Running(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(StoredStatuses(items),
              ElementsAre(DownloaderStatus::DOWNLOADING, DownloaderStatus::DOWNLOADING,
                          DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING,
                          DownloaderStatus::PENDING));

  // An ended download makes room for the next one nearest the front; the
  // report is taken because the started item is stored as DOWNLOADING.
  ASSERT_TRUE(fakes_.ReportEnd("b", DownloaderStatus::FINISHED).ok());
  ASSERT_TRUE(fakes_.WaitForRunning({"d"}));
  ASSERT_TRUE(fakes_.ReportEnd("a", DownloaderStatus::ERRORS).ok());
  ASSERT_TRUE(fakes_.WaitForRunning({"e"}));
  Settle();

  EXPECT_THAT(Queue(), ElementsAre("c", "d", "e"));
  EXPECT_THAT(StoredStatuses(items),
              ElementsAre(DownloaderStatus::ERRORS, DownloaderStatus::FINISHED,
                          DownloaderStatus::DOWNLOADING, DownloaderStatus::DOWNLOADING,
                          DownloaderStatus::DOWNLOADING));
  FakeStreamerLog log = fakes_.Log();
  EXPECT_EQ(log.most_running, 3);
  for (const std::string& uuid : items) {
    EXPECT_EQ(log.items[uuid].starts, 1) << uuid << " is started once";
  }
}

TEST_F(StreamSchedulerTest, StartTasksPutsItemsFirstAndMakesTheExcessWait) {
  // Running r1 r2 r3, queued q; new stays unqueued, done is finished.
  AddItems({"r1", "r2", "r3", "q", "new"});
  AddItems({"done"}, DownloaderStatus::FINISHED);
  AddItems({"converted"}, DownloaderStatus::CONVERTED);
  Serve();
  scheduler_.AddTasks({"r1", "r2", "r3", "q"});
  ASSERT_TRUE(fakes_.WaitForRunning({"r1", "r2", "r3"}));
  Settle();

  // r3 is downloading already and done is finished: neither counts, so the
  // two new front items make the two front-most downloads wait again, first
  // in line behind them.
  scheduler_.StartTasks({"new", "r3", "q", "done", "converted"});
  ASSERT_TRUE(fakes_.WaitForRunning({"new", "q"}));
  Settle();

  EXPECT_THAT(Queue(), ElementsAre("new", "q", "r1", "r2", "r3"));
  EXPECT_THAT(Running(), ElementsAre("new", "q", "r3"));
  EXPECT_THAT(StoredStatuses({"new", "q", "r3", "r1", "r2", "done", "converted"}),
              ElementsAre(DownloaderStatus::DOWNLOADING, DownloaderStatus::DOWNLOADING,
                          DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING,
                          DownloaderStatus::PENDING, DownloaderStatus::FINISHED,
                          DownloaderStatus::CONVERTED));
  FakeStreamerLog log = fakes_.Log();
  EXPECT_EQ(log.most_running, 3);
  // Each new start waits for a pause to make room; the queued item keeps its
  // one streamer; done gets none.
  auto position = [&](const std::string& call) {
    return std::find(log.calls.begin(), log.calls.end(), call) - log.calls.begin();
  };
  EXPECT_LT(position("pause r1"), position("start new"));
  EXPECT_LT(position("pause r2"), position("start q"));
  EXPECT_EQ(log.items["q"].made, 1);
  EXPECT_EQ(log.items["r3"].starts, 1);
  EXPECT_EQ(log.items.count("done"), 0u);
  EXPECT_FALSE(scheduler_.Streamers().empty() &&
               dynamic_cast<LazyStreamer*>(scheduler_.Streamers()[0].get()) != nullptr)
      << "an inserted item gets its concrete streamer";

  // The displaced downloads resume, in their order, as places free.
  ASSERT_TRUE(fakes_.ReportEnd("new", DownloaderStatus::FINISHED).ok());
  ASSERT_TRUE(fakes_.WaitForRunning({"r1"}));
  ASSERT_TRUE(fakes_.ReportEnd("q", DownloaderStatus::FINISHED).ok());
  ASSERT_TRUE(fakes_.WaitForRunning({"r2"}));
  Settle();
  EXPECT_THAT(Running(), ElementsAre("r1", "r2", "r3"));
  EXPECT_EQ(fakes_.Log().items["r1"].starts, 2);
  EXPECT_EQ(fakes_.Log().most_running, 3);
}

TEST_F(StreamSchedulerTest, ChangedLimitAppliesAtOnce) {
  scheduler_.SetMaxDownloadingStreamers(1);
  Serve();
  AddItems({"a", "b", "c"});
  ASSERT_TRUE(fakes_.WaitForRunning({"a"}));
  Settle();
  EXPECT_THAT(Running(), ElementsAre("a"));

  scheduler_.SetMaxDownloadingStreamers(3);
  ASSERT_TRUE(fakes_.WaitForRunning({"b", "c"}));

  // A lowered limit pauses the front-most downloads, which wait again.
  scheduler_.SetMaxDownloadingStreamers(1);
  ASSERT_TRUE(fakes_.WaitUntil([](const FakeStreamerLog& log) { return log.running == 1; }));
  Settle();
  EXPECT_THAT(Running(), ElementsAre("c"));
  EXPECT_THAT(Queue(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(StoredStatuses({"a", "b", "c"}),
              ElementsAre(DownloaderStatus::PENDING, DownloaderStatus::PENDING,
                          DownloaderStatus::DOWNLOADING));

  // When room returns they resume, front first.
  scheduler_.SetMaxDownloadingStreamers(2);
  ASSERT_TRUE(fakes_.WaitForRunning({"a"}));
  Settle();
  EXPECT_THAT(Running(), ElementsAre("a", "c"));
  FakeStreamerLog log = fakes_.Log();
  EXPECT_EQ(log.items["a"].starts, 2);
  EXPECT_EQ(log.items["b"].starts, 1);
  EXPECT_EQ(log.most_running, 3);
}

TEST_F(StreamSchedulerTest, PauseTasksPausesAndDropsItemsAndLists) {
  scheduler_.SetMaxDownloadingStreamers(2);
  AddItems({"a", "b", "c"});
  AddItems({"done"}, DownloaderStatus::FINISHED);
  rpc::MediaList list = TestList("l");
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(list, {TestResolvedItem("li", "http")}).ok());
  rpc::MediaList sub = TestList("s", "l");
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(sub, {}).ok());
  rpc::MediaList finished = TestList("f", "l");
  finished.status = DownloaderStatus::FINISHED;
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(finished, {}).ok());
  Serve();
  scheduler_.AddTasks({"a", "b", "c"});
  ASSERT_TRUE(fakes_.WaitForRunning({"a", "b"}));
  Settle();

  scheduler_.PauseTasks({"a", "c", "done", "l"});
  ASSERT_TRUE(fakes_.WaitForRunning({"b"}));
  Settle();
  EXPECT_EQ(fakes_.Log().items["a"].pauses, 1);
  EXPECT_THAT(Queue(), ElementsAre("b"));
  EXPECT_THAT(
      StoredStatuses({"a", "b", "c", "done", "li", "l", "s", "f"}),
      ElementsAre(DownloaderStatus::PAUSE, DownloaderStatus::DOWNLOADING, DownloaderStatus::PAUSE,
                  DownloaderStatus::FINISHED, DownloaderStatus::PAUSE, DownloaderStatus::PAUSE,
                  DownloaderStatus::PAUSE, DownloaderStatus::FINISHED));
}

TEST_F(StreamSchedulerTest, AddedListQueuesTheItemsBelowItDepthFirst) {
  // l: i1, s (i2, done), i3, f (i4); f is a finished list.
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(TestList("l"), {TestResolvedItem("i1")}).ok());
  ASSERT_TRUE(GetMediaDatabase()
                  .AddMediaList(TestList("s", "l"),
                                {TestResolvedItem("i2"),
                                 TestResolvedItem("done", "http", "", DownloaderStatus::FINISHED)})
                  .ok());
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(TestResolvedItem("i3", "http", "l")).ok());
  rpc::MediaList finished = TestList("f", "l");
  finished.status = DownloaderStatus::FINISHED;
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(finished, {TestResolvedItem("i4")}).ok());
  scheduler_.SetMaxDownloadingStreamers(0);
  Serve();

  scheduler_.AddTasks({"l", "unknown"});
  Settle();
  EXPECT_THAT(Queue(), ElementsAre("i1", "i2", "i3", "i4"));
  EXPECT_THAT(StoredStatuses({"l", "s", "f", "i1", "i2", "done", "i3", "i4"}),
              ElementsAre(DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING,
                          DownloaderStatus::FINISHED, DownloaderStatus::PENDING,
                          DownloaderStatus::PENDING, DownloaderStatus::FINISHED,
                          DownloaderStatus::PENDING, DownloaderStatus::PENDING));

  // An item added inside a list is reached through its list, not by itself.
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(TestResolvedItem("i5", "http", "l")).ok());
  Settle();
  EXPECT_THAT(Queue(), ElementsAre("i1", "i2", "i3", "i4"));
  EXPECT_THAT(fakes_.Log().items, IsEmpty()) << "a limit of 0 starts nothing";
}

TEST_F(StreamSchedulerTest, RemovedItemsArePausedAndDropped) {
  Serve();
  AddItems({"a", "b", "c", "d"});
  ASSERT_TRUE(fakes_.WaitForRunning({"a", "b", "c"}));
  Settle();

  ASSERT_TRUE(GetMediaDatabase().RemoveMedias({"a", "b"}).ok());
  ASSERT_TRUE(fakes_.WaitForRunning({"d"}));
  Settle();
  EXPECT_THAT(Queue(), ElementsAre("c", "d"));
  FakeStreamerLog log = fakes_.Log();
  EXPECT_EQ(log.items["a"].pauses, 1);
  EXPECT_EQ(log.items["b"].pauses, 1);
}

// The first start of an item nobody has resolved yet waits on a task of its
// own: it counts as a running download, holds no pass and no other
// download, and asks for the item's refresh itself once the grace is over.
TEST_F(StreamSchedulerTest, AFirstStartWaitingForItsRecordCountsButHoldsNothing) {
  Timings timings;
  timings.poll = 10ms;
  timings.resolve_grace = 50ms;
  SetTimings(timings);
  testing::RefreshRequestRecorder refreshes;
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(testing::TestItem("late")).ok());
  AddItems({"a", "b"});
  scheduler_.SetMaxDownloadingStreamers(2);
  Serve();
  scheduler_.AddTasks({"late", "a", "b"});
  ASSERT_TRUE(fakes_.WaitForRunning({"a"}));
  ASSERT_TRUE(refreshes.WaitFor("late"));
  Settle();
  EXPECT_THAT(Running(), ElementsAre("a"));
  EXPECT_THAT(StoredStatuses({"late", "a", "b"}),
              ElementsAre(DownloaderStatus::DOWNLOADING, DownloaderStatus::DOWNLOADING,
                          DownloaderStatus::PENDING));
  EXPECT_EQ(refreshes.Asked(), std::vector<std::string>{"late"}) << "asked for once";

  // Resolved (the refresh keeps the status), it downloads in its place.
  ASSERT_TRUE(
      GetMediaDatabase()
          .SaveMedia(Media(TestResolvedItem("late", "http", "", DownloaderStatus::DOWNLOADING)))
          .ok());
  ASSERT_TRUE(fakes_.WaitForRunning({"late"}));
  Settle();
  EXPECT_THAT(Running(), ElementsAre("a", "late"));
  EXPECT_EQ(GetStatus(Stored("b")), DownloaderStatus::PENDING);
}

// Starting an item whose resolution failed resolves it again at once and
// puts it first; its start waits for that resolution.
TEST_F(StreamSchedulerTest, StartOfAnItemThatFailedToResolveResolvesItAgain) {
  testing::RefreshRequestRecorder refreshes;
  ASSERT_TRUE(GetMediaDatabase()
                  .AddMediaItem(testing::TestItem("failed", "", DownloaderStatus::ERRORS))
                  .ok());
  AddItems({"a"});
  Serve();
  scheduler_.AddTasks({"a"});
  ASSERT_TRUE(fakes_.WaitForRunning({"a"}));
  scheduler_.StartTasks({"failed"});
  ASSERT_TRUE(refreshes.WaitFor("failed", 1s)) << "asked for at once";
  Settle();
  EXPECT_THAT(Queue(), ElementsAre("failed", "a"));
  EXPECT_EQ(GetStatus(Stored("failed")), DownloaderStatus::DOWNLOADING);

  // Failing again, it leaves the queue.
  ASSERT_TRUE(RecordFailure("failed", "not found").ok());
  Settle();
  EXPECT_THAT(Queue(), ElementsAre("a"));
  EXPECT_EQ(fakes_.Log().items.count("failed"), 0u);
}

// An item whose resolution fails while its first start waits for it, and
// that is resolved again before that start would look next, is not
// downloaded by that start: the failure ends the wait at once.
TEST_F(StreamSchedulerTest, FailureEndsTheWaitOfAFirstStart) {
  Timings timings;
  timings.poll = 30s;
  SetTimings(timings);
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(testing::TestItem("late")).ok());
  Serve();
  scheduler_.AddTasks({"late"});
  // The lazy streamer's first start waits for a resolution.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        auto streamers = scheduler_.Streamers();
        auto* lazy = streamers.empty() ? nullptr : dynamic_cast<LazyStreamer*>(streamers[0].get());
        return lazy != nullptr && lazy->Starting();
      },
      10s));
  std::shared_ptr<Streamer> waiting = scheduler_.Streamers()[0];

  rpc::MediaItem failed = testing::TestItem("late", "", DownloaderStatus::ERRORS);
  ASSERT_TRUE(GetMediaDatabase().SaveMedia(Media(failed)).ok());
  AwaitNotifications();
  ASSERT_TRUE(GetMediaDatabase().SaveMedia(Media(TestResolvedItem("late"))).ok());
  ASSERT_TRUE(dynamic_cast<LazyStreamer&>(*waiting).WaitUntilSettled(10s)) << "it still waits";
  Settle();

  EXPECT_EQ(GetStatus(Stored("late")), DownloaderStatus::STOP);
  EXPECT_EQ(fakes_.Log().items.count("late"), 0u) << "no streamer was made for it";
  EXPECT_THAT(Queue(), IsEmpty());
}

TEST_F(StreamSchedulerTest, StopAllTasksPausesEverythingAndTheTopLevelLists) {
  rpc::MediaList finished = TestList("f");
  finished.status = DownloaderStatus::FINISHED;
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(finished, {}).ok());
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(TestList("l"), {TestResolvedItem("li")}).ok());
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(TestList("s", "l"), {}).ok());
  AddItems({"a", "b", "c", "d"});
  Serve();
  scheduler_.AddTasks({"a", "b", "c", "d"});
  ASSERT_TRUE(fakes_.WaitForRunning({"a", "b", "c"}));
  Settle();

  scheduler_.StopAllTasks();
  Settle();
  EXPECT_THAT(Queue(), IsEmpty());
  EXPECT_THAT(Running(), IsEmpty());
  // Lists of the root list only; items keep their status.
  EXPECT_THAT(StoredStatuses({"f", "l", "s", "a", "d"}),
              ElementsAre(DownloaderStatus::PAUSE, DownloaderStatus::PAUSE, DownloaderStatus::STOP,
                          DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING));
}

TEST(DownloadLimitTest, AConfiguredLimitBelowOneMeansTheDefault) {
  const std::pair<int64_t, int32_t> cases[] = {
      {1, 1}, {5, 5}, {0, 3}, {-2, 3}, {int64_t{1} << 40, std::numeric_limits<int32_t>::max()}};
  for (const auto& [configured, limit] : cases) {
    SCOPED_TRACE(configured);
    EXPECT_EQ(DownloadLimit(configured), limit);
  }
}

}  // namespace
}  // namespace strandway
