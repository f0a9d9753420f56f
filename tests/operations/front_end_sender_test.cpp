#include "operations/front_end_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/background_call.h"
#include "support/poll.h"
#include "support/recording_front_end.h"
#include "support/stalled_front_end.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCall;
using testing::FrontEndEvents;
using ::testing::HasSubstr;
using testing::RecordingFrontEnd;
using testing::StalledFrontEnd;
using testing::TestConfig;

std::unique_ptr<MixedClient> DialOrNull(const std::string& addr,
                                        std::chrono::milliseconds write_timeout = 5s) {
  auto dialed = MixedClient::Dial(addr, 1s, write_timeout);
  EXPECT_TRUE(dialed.ok()) << dialed.status().message();
  if (!dialed.ok()) return nullptr;
  return std::move(dialed).value();
}

FrontEndSender::Push ConfigPush(const std::string& movie_path) {
  return [config = TestConfig(movie_path)](MixedClient& client) { client.MediaConfigInfo(config); };
}

// What the sender said when it gave its front end up.
class Drops {
 public:
  FrontEndSender::OnDropped Callback() {
    return [this](const FrontEndSender&, const std::string& reason) {
      std::lock_guard lock(mu_);
      reasons_.push_back(reason);
      changed_.notify_all();
    };
  }
  bool WaitForOne(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return !reasons_.empty(); });
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> reasons_;
};

TEST(FrontEndSenderTest, PushesArriveInOrderThroughANewConnectionAndBeforeTheEnd) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  Drops drops;
  FrontEndSender sender(DialOrNull(front_end.address()), {}, drops.Callback());

  constexpr int kPushes = 200;
  for (int i = 0; i < kPushes / 2; ++i) {
    ASSERT_EQ(sender.Queue(ConfigPush("p" + std::to_string(i))), FrontEndSender::Queued::kQueued);
    if (i == 0) {
      ASSERT_TRUE(front_end.WaitForCalls("media_config_info", 1));
    }
  }
  // The front end registered again: the rest goes over its new connection,
  // after what was queued before.
  std::unique_ptr<MixedClient> again = DialOrNull(front_end.address());
  ASSERT_TRUE(sender.Replace(again));
  for (int i = kPushes / 2; i < kPushes; ++i) {
    ASSERT_EQ(sender.Queue(ConfigPush("p" + std::to_string(i))), FrontEndSender::Queued::kQueued);
  }
  // Ending after what is queued: all of it is written, then the connection
  // is closed.
  sender.End(FrontEndSender::Ending::kAfterQueued);
  EXPECT_EQ(sender.Queue(ConfigPush("late")), FrontEndSender::Queued::kEnded);
  ASSERT_TRUE(front_end.WaitUntilAllDisconnected(2));
  sender.Join();

  // Each connection's calls in the order queued, numbered from one; the
  // new connection's all after the old one's. (The front end reads its two
  // connections side by side, so that is all the order it can see.)
  FrontEndEvents calls = front_end.Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kPushes));
  std::map<int, std::vector<int>> pushes_on;
  for (const auto& call : calls) {
    const int index = std::stoi(call.config.movie_path.substr(1));
    std::vector<int>& on = pushes_on[call.connection];
    on.push_back(index);
    EXPECT_EQ(call.seqid, static_cast<int32_t>(on.size()));
  }
  ASSERT_EQ(pushes_on.size(), 2u);
  std::vector<int> old_one = pushes_on.begin()->second;
  std::vector<int> new_one = pushes_on.rbegin()->second;
  if (old_one.front() != 0) std::swap(old_one, new_one);
  std::vector<int> all = old_one;
  all.insert(all.end(), new_one.begin(), new_one.end());
  for (int i = 0; i < kPushes; ++i) EXPECT_EQ(all[i], i);
  EXPECT_TRUE(drops.reasons().empty());
}

TEST(FrontEndSenderTest, QueueingNeverWaitsForAFrontEndThatDoesNotReadAndAFullQueueRefuses) {
  StalledFrontEnd stalled;
  ASSERT_TRUE(stalled.listening());
  Drops drops;
  constexpr size_t kCapacity = 8;
  // A write time-out far beyond the test's bounds: only giving up ends the
  // write.
  auto sender = std::make_shared<FrontEndSender>(
      DialOrNull(stalled.address(), 60s), FrontEndSender::Limits{kCapacity, 3}, drops.Callback());

  const auto start = std::chrono::steady_clock::now();
  // More than the connection holds: the task is held writing it.
  ASSERT_EQ(sender->Queue(ConfigPush(std::string(8 << 20, 'x'))), FrontEndSender::Queued::kQueued);
  size_t queued = 1;
  while (queued < 4 * kCapacity &&
         sender->Queue(ConfigPush("small")) == FrontEndSender::Queued::kQueued) {
    ++queued;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "queueing waited for the front end";
  // The queue's room, and the push the task may have taken out already.
  EXPECT_GE(queued, kCapacity);
  EXPECT_LE(queued, kCapacity + 1);
  EXPECT_EQ(sender->Queue(ConfigPush("small")), FrontEndSender::Queued::kFull);

  // Ending at once gives the write up.
  sender->End(FrontEndSender::Ending::kNow);
  BackgroundCall join([sender] {
    sender->Join();
    return true;
  });
  EXPECT_TRUE(join.DoneWithin(5s)) << "the write to a front end that does not read went on";
  EXPECT_TRUE(stalled.Drain(0).closed);
  EXPECT_EQ(sender->Queue(ConfigPush("late")), FrontEndSender::Queued::kEnded);
  EXPECT_TRUE(drops.reasons().empty()) << "ended, not given up";
}

TEST(FrontEndSenderTest, AFrontEndThatIsGoneIsGivenUpAfterTheFailuresInARow) {
  auto front_end = std::make_unique<RecordingFrontEnd>();
  ASSERT_TRUE(front_end->listening());
  const int port = front_end->port();
  Drops drops;
  constexpr int kMaxFailures = 3;
  FrontEndSender sender(DialOrNull(front_end->address()), {kPushQueueCapacity, kMaxFailures},
                        drops.Callback());
  ASSERT_EQ(sender.Queue(ConfigPush("before")), FrontEndSender::Queued::kQueued);
  ASSERT_TRUE(front_end->WaitForCalls("media_config_info", 1));
  front_end->Stop();

  // One push at a time, as they come while nothing else happens.
  ::testing::internal::CaptureStderr();
  testing::PollUntil(
      [&] { return sender.Queue(ConfigPush("lost")) == FrontEndSender::Queued::kEnded; }, 10s);
  bool dropped = drops.WaitForOne(0ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dropped) << log;
  ASSERT_EQ(drops.reasons().size(), 1u);
  EXPECT_THAT(drops.reasons()[0], HasSubstr(std::to_string(kMaxFailures) + " writes in a row"));
  // One connection attempt per failed push, not one per push.
  size_t reopens = 0;
  for (size_t at = log.find("MixedClient reopen"); at != std::string::npos;
       at = log.find("MixedClient reopen", at + 1)) {
    ++reopens;
  }
  EXPECT_LE(reopens, static_cast<size_t>(kMaxFailures));
  EXPECT_EQ(sender.Queue(ConfigPush("after")), FrontEndSender::Queued::kEnded);

  // Back on its port, it is not reached until it registers again.
  front_end = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(front_end->listening());
  sender.Join();
  EXPECT_TRUE(front_end->Calls().empty());
}

TEST(FrontEndSenderTest, AFrontEndThatCameBackOnItsPortGetsTheFirstPushAfter) {
  auto front_end = std::make_unique<RecordingFrontEnd>();
  ASSERT_TRUE(front_end->listening());
  const int port = front_end->port();
  FrontEndSender sender(DialOrNull(front_end->address()), {kPushQueueCapacity, 3}, nullptr);
  ASSERT_EQ(sender.Queue(ConfigPush("before")), FrontEndSender::Queued::kQueued);
  ASSERT_TRUE(front_end->WaitForCalls("media_config_info", 1));
  front_end->Stop();
  front_end = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(front_end->listening());

  // The old connection still looks open from the engine's side, and a write
  // to it would be taken by the system.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(sender.Queue(ConfigPush("after")), FrontEndSender::Queued::kQueued);
  bool arrived = front_end->WaitForCalls("media_config_info", 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("MixedClient reopen"));
  ASSERT_TRUE(arrived) << "the first push after the front end came back was lost";
  EXPECT_EQ(front_end->Calls()[0].config.movie_path, "after");
}

// A push that says when the task has taken it.
class Taken {
 public:
  FrontEndSender::Push Push(std::string movie_path) {
    return [this, config = TestConfig(std::move(movie_path))](MixedClient& client) {
      {
        std::lock_guard lock(mu_);
        ++taken_;
      }
      changed_.notify_all();
      client.MediaConfigInfo(config);
    };
  }
  int count() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool WaitFor(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return taken_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int taken_ = 0;
};

TEST(FrontEndSenderTest, AFrontEndThatStopsReadingIsGivenUpThoughNewConnectionsTakeAFewBytes) {
  StalledFrontEnd stalled;
  ASSERT_TRUE(stalled.listening());
  Drops drops;
  Taken taken;
  constexpr int kMaxFailures = 3;
  auto sender = std::make_shared<FrontEndSender>(DialOrNull(stalled.address(), 200ms),
                                                 FrontEndSender::Limits{64, kMaxFailures, 1h},
                                                 drops.Callback());
  // Each round, a push more than the connection holds, whose write times
  // out, then a small one, which the new connection takes into its buffers:
  // a write that succeeds, to a front end that does not read.
  const std::string huge(8 << 20, 'x');
  int huge_taken = 0;
  for (int round = 0; round < 4 * kMaxFailures; ++round) {
    if (sender->Queue(taken.Push(huge)) != FrontEndSender::Queued::kQueued) break;
    ASSERT_TRUE(taken.WaitFor(2 * round + 1));
    ++huge_taken;
    if (sender->Queue(taken.Push("small")) != FrontEndSender::Queued::kQueued) break;
    // Taken once the huge one's write has failed: it goes alone, over a new
    // connection. Unless that failure was one too many.
    ASSERT_TRUE(testing::PollUntil(
        [&] { return taken.count() == 2 * round + 2 || sender->finished(); }, 10s));
  }
  ASSERT_TRUE(drops.WaitForOne(5s)) << "not given up after " << huge_taken << " failed writes";
  EXPECT_EQ(huge_taken, kMaxFailures);
  EXPECT_THAT(drops.reasons()[0], HasSubstr("timed out"));
}

}  // namespace
}  // namespace strandway
