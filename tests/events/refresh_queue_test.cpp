/*
 * Tests the order in which the refresh queue lets batches run: one at a time for each top-level
 * record and kind, side by side otherwise. The queue is given batches from BatchProbe, which note
 * their start and then block until the test releases them by name. A test thus puts requests,
 * waits until an expected set is running, releases some and looks at what follows. The probe's
 * lock guards all its records, since batches run on the queue's tasks while the test thread looks
 * on.
 */
#include "events/refresh_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/log.h"
#include "models/media_database.h"
#include "support/library_fixture.h"
#include "support/poll.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using std::chrono::seconds;
using testing::TestItem;
using testing::TestList;

// Batches that run until the test releases them, recording what ran when.
class BatchProbe {
 public:
  // The returned batch goes by its kind and its first record only: a request for t and a1 runs as
  // "media:t". The batch keeps a pointer to the probe, which must therefore outlive the queue.
  RefreshQueue::Batch As(const std::string& kind) {
    return [this, kind](const std::vector<std::string>& uuids) {
      const std::string name = kind + ":" + uuids.front();
      std::unique_lock lock(mu_);
      started_.push_back(name);
      running_.insert(name);
      changed_.notify_all();
      // The wait gives up after 20 seconds, so a release that never comes leads to a failed check
      // and not to a hang. That is longer than the 10 seconds the test's own waits take.
      changed_.wait_for(lock, seconds(20), [&] { return released_.count(name) != 0; });
      running_.erase(name);
      // Erasing through the iterator takes out one release only. Erasing by name would drop all
      // equal ones, and a second batch of the same name would wait in vain.
      if (auto release = released_.find(name); release != released_.end()) released_.erase(release);
      finished_.push_back(name);
      changed_.notify_all();
    };
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    // A release may come before its batch has started; it is kept until that batch asks for it.
    released_.insert(name);
    changed_.notify_all();
  }
  // Waits until exactly `names` are running.
  bool WaitRunning(const std::set<std::string>& names) {
    std::unique_lock lock(mu_);
    // The sets must be equal, so a batch that runs when it should still wait makes this fail as
    // well.
    return changed_.wait_for(lock, seconds(10), [&] { return running_ == names; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool WaitFinished(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return finished_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> running_;
  std::multiset<std::string> released_;
  std::vector<std::string> finished_;
};

RefreshEvent Media(std::vector<std::string> uuids) {
  return {std::string(events::kRefreshMedia), std::move(uuids)};
}
RefreshEvent Thumbnails(std::vector<std::string> uuids) {
  return {std::string(events::kRefreshThumbnail), std::move(uuids)};
}

// Linux lists each thread of the process as an entry of /proc/self/task.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

class RefreshQueueTest : public testing::LibraryFixture {
 protected:
  // Two playlists, l1 with a1 and a2 and l2 with b1, and a top-level item t.
  RefreshQueueTest() {
    EXPECT_TRUE(GetMediaDatabase()
                    .AddMediaList(TestList("l1"), {TestItem("a1", "l1"), TestItem("a2", "l1")})
                    .ok());
    EXPECT_TRUE(GetMediaDatabase().AddMediaList(TestList("l2"), {TestItem("b1", "l2")}).ok());
    EXPECT_TRUE(GetMediaDatabase().AddMediaItem(TestItem("t")).ok());
  }

  // Must stay declared before queue_: the queue's batches use the probe, so the probe has to be
  // destroyed last.
  BatchProbe probe_;
  RefreshQueue queue_{probe_.As("media"), probe_.As("thumbnail")};
};

TEST_F(RefreshQueueTest, OneBatchPerTopLevelRecordAtATime) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(queue_.Put(Media({"a1"})));
  ASSERT_TRUE(queue_.Put(Media({"a2", "b1"})));  // waits for a1: both under l1
  ASSERT_TRUE(queue_.Put(Media({"t", "a1"})));   // the first record decides: t's own gate
  ASSERT_TRUE(queue_.Put(Media({"b1"})));
  ASSERT_TRUE(queue_.Put(Thumbnails({"a1"})));  // thumbnails have gates of their own
  ASSERT_TRUE(queue_.Put(Media({"unknown"})));  // an unknown record is its own top
  ASSERT_TRUE(queue_.Put(Media({"unknown"})));

  // Five of the seven batches run. The one for a2 waits behind a1 under l1, and the second one for
  // "unknown" waits behind the first.
  EXPECT_TRUE(
      probe_.WaitRunning({"media:a1", "media:t", "media:b1", "thumbnail:a1", "media:unknown"}));
  probe_.Release("media:a1");
  EXPECT_TRUE(
      probe_.WaitRunning({"media:a2", "media:t", "media:b1", "thumbnail:a1", "media:unknown"}));
  // "media:unknown" is released twice, once for each of its batches; the second may not have
  // started yet when its release is given.
  for (const char* name :
       {"media:a2", "media:t", "media:b1", "thumbnail:a1", "media:unknown", "media:unknown"}) {
    probe_.Release(name);
  }
  EXPECT_TRUE(probe_.WaitFinished(7));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, ::testing::HasSubstr("Get the top: [a2 b1]"));
  EXPECT_THAT(logged, ::testing::HasSubstr("level: 1"));
  EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("level: 2")));
}

TEST_F(RefreshQueueTest, RequestsWithoutRecordsOrOfUnknownKindsAreDropped) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(queue_.Put(Media({})));
  ASSERT_TRUE(queue_.Put(RefreshEvent{"refresh.event.other", {"a1"}}));
  // A good request behind the two dropped ones shows that the queue goes on, and it must be the
  // only one that ever started.
  ASSERT_TRUE(queue_.Put(Media({"t"})));
  EXPECT_TRUE(probe_.WaitRunning({"media:t"}));
  probe_.Release("media:t");
  EXPECT_TRUE(probe_.WaitFinished(1));
  EXPECT_EQ(probe_.Started(), std::vector<std::string>{"media:t"});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("Refresh request without any media id dropped:"));
}

TEST_F(RefreshQueueTest, WaitingBatchesTakeNoTasksOfTheirOwn) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(queue_.Put(Media({"a1"})));
  ASSERT_TRUE(probe_.WaitRunning({"media:a1"}));
  // Counted while the batch for a1 runs, so the thread that batch may need is already included.
  const int threads = ThreadCount();
  constexpr int kWaiting = 300;
  // Even numbers ask for a2 and odd ones for a1. Behind the a1 already running this makes the
  // strict alternation a1, a2, a1, a2 and so on, all under l1.
  for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(queue_.Put(Media({i % 2 ? "a1" : "a2"})));
  int most_threads = ThreadCount();
  // There are 301 batches to release, the 300 waiting ones and the first. Each must finish before
  // the next release, which keeps the thread count comparable.
  for (int i = 0; i <= kWaiting; ++i) {
    probe_.Release(i % 2 ? "media:a2" : "media:a1");
    ASSERT_TRUE(probe_.WaitFinished(i + 1));
    most_threads = std::max(most_threads, ThreadCount());
  }
  EXPECT_LE(most_threads, threads + 1);
  std::vector<std::string> started = probe_.Started();
  ASSERT_EQ(started.size(), size_t{kWaiting + 1});
  for (int i = 0; i <= kWaiting; ++i) {
    EXPECT_EQ(started[i], i % 2 ? "media:a2" : "media:a1") << "first come, first served";
  }
  ::testing::internal::GetCapturedStderr();
}

// The engine's own request for a record is only queued when no refresh
// naming it is queued or running.
TEST_F(RefreshQueueTest, OwnRequestsOnlyForRecordsNoRefreshNames) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(queue_.Put(Media({"a1", "a2"})));
  ASSERT_TRUE(probe_.WaitRunning({"media:a1"}));
  // Each record named by a request counts as pending, not just the first, which decides the gate.
  EXPECT_TRUE(queue_.Pending("a2"));
  EXPECT_FALSE(queue_.PutUnlessPending("a2"));
  EXPECT_TRUE(queue_.PutUnlessPending("b1"));
  ASSERT_TRUE(probe_.WaitRunning({"media:a1", "media:b1"}));
  EXPECT_FALSE(queue_.PutUnlessPending("b1")) << "running";
  EXPECT_FALSE(queue_.Pending("t"));

  probe_.Release("media:a1");
  probe_.Release("media:b1");
  ASSERT_TRUE(probe_.WaitFinished(2));
  // The probe notes the end from inside the batch, before the queue has had control back, so the
  // names may stay pending for a moment longer.
  ASSERT_TRUE(testing::PollUntil(
      [&] { return !queue_.Pending("a1") && !queue_.Pending("a2") && !queue_.Pending("b1"); },
      seconds(10)));
  // Accepted now, though it was refused above: a2 is no longer named by a queued or running
  // refresh.
  EXPECT_TRUE(queue_.PutUnlessPending("a2"));
  ASSERT_TRUE(probe_.WaitRunning({"media:a2"}));
  probe_.Release("media:a2");
  ASSERT_TRUE(probe_.WaitFinished(3));
  ::testing::internal::GetCapturedStderr();
}

TEST(RefreshQueueStopTest, StopEndsTheTasksAndRefusesNewRequests) {
  // Atomic because a batch would count from one of the queue's tasks while the test thread reads.
  std::atomic<int> runs{0};
  RefreshQueue queue([&](const std::vector<std::string>&) { ++runs; },
                     [&](const std::vector<std::string>&) { ++runs; }, 1);
  queue.Stop();
  EXPECT_FALSE(queue.Put(Media({"a"})));
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace strandway
