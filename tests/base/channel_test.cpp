/*
 * Checks how a channel blocks, orders and closes by running its calls in the background and
 * watching whether they finish. A call that should block is watched for a short window, then the
 * test makes the move that should release it, a receive or a close, and waits again with a much
 * longer bound. Results are read with Get after DoneWithin has reported the end, so a call that
 * stays stuck shows up as a failed check. Capacity 0 is the hand-off case, in which a send
 * completes when a receiver takes its value; larger capacities queue values first.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "support/background_call.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCall;

// How long a call that should finish may take before the test gives up.
constexpr auto kFinishBound = 10s;
// How long a call that should stay blocked is watched before the test goes
// on; a faulty channel lets it return within this window.
constexpr auto kBlockedWindow = 100ms;

using IntChannel = Channel<int>;

// Shared ownership lets each background lambda hold its own reference, so the channel stays alive
// for a call still running when a failed ASSERT leaves the test body early.
std::shared_ptr<IntChannel> MakeChannel(size_t capacity) {
  return std::make_shared<IntChannel>(capacity);
}

TEST(ChannelTest, HandOffSendReturnsOnlyAfterAReceiverTookTheValue) {
  auto channel = MakeChannel(0);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  BackgroundCall sender([channel, returned] {
    // The flag is set after Send returns, so a false flag later shows that the sender is still
    // inside Send, independently of what DoneWithin reports.
    bool sent = channel->Send(42);
    returned->store(true);
    return sent;
  });

  EXPECT_FALSE(sender.DoneWithin(kBlockedWindow)) << "Send returned with nobody receiving";
  EXPECT_FALSE(returned->load());
  EXPECT_EQ(channel->Receive(), 42);
  ASSERT_TRUE(sender.DoneWithin(kFinishBound));
  EXPECT_TRUE(sender.Get());
  EXPECT_TRUE(returned->load());
  EXPECT_EQ(channel->TryReceive(), std::nullopt) << "the handed-off value was still queued";
}

TEST(ChannelTest, BufferedChannelHoldsCapacityValuesThenBlocksSenders) {
  auto channel = MakeChannel(3);
  // The three sends run in the background because one that blocked too early would otherwise hang
  // the test itself.
  BackgroundCall fill(
      [channel] { return channel->Send(1) && channel->Send(2) && channel->Send(3); });
  ASSERT_TRUE(fill.DoneWithin(kFinishBound)) << "Send blocked before the channel was full";
  EXPECT_TRUE(fill.Get());

  // With 1, 2 and 3 queued the fourth send has no room. Receiving 1 frees one place, 4 goes in
  // behind 2 and 3, and the remaining values come out as 2, 3, 4.
  BackgroundCall overflow([channel] { return channel->Send(4); });
  EXPECT_FALSE(overflow.DoneWithin(kBlockedWindow)) << "Send returned on a full channel";
  EXPECT_EQ(channel->Receive(), 1);
  ASSERT_TRUE(overflow.DoneWithin(kFinishBound)) << "a receive did not make room";
  EXPECT_TRUE(overflow.Get());

  EXPECT_EQ(channel->TryReceive(), 2);
  EXPECT_EQ(channel->TryReceive(), 3);
  EXPECT_EQ(channel->TryReceive(), 4);
  EXPECT_EQ(channel->TryReceive(), std::nullopt);
}

// The 2000 values far exceed the largest capacity, 16, so the values cannot all be queued at once
// and the order has to hold while both sides run.
TEST(ChannelTest, ValuesOfOneSenderArriveInOrder) {
  for (size_t capacity : {0, 1, 16}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    constexpr int kCount = 2000;
    auto channel = MakeChannel(capacity);
    BackgroundCall sender([channel] {
      for (int i = 0; i < kCount; ++i) {
        if (!channel->Send(i)) return false;
      }
      return true;
    });
    BackgroundCall receiver([channel] {
      std::vector<int> got;
      for (int i = 0; i < kCount; ++i) {
        std::optional<int> value = channel->Receive();
        // Stopping at the first missing value leaves the list short, so the comparison with 0 to
        // 1999 fails instead of the loop going on for nothing.
        if (!value) break;
        got.push_back(*value);
      }
      return got;
    });
    ASSERT_TRUE(sender.DoneWithin(kFinishBound));
    ASSERT_TRUE(receiver.DoneWithin(kFinishBound));
    EXPECT_TRUE(sender.Get());
    std::vector<int> want(kCount);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(receiver.Get(), want);
  }
}

// Both cases begin with a channel that has no room: capacity 0 with nothing queued, and capacity 2
// already holding 10 and 11. The three extra senders therefore cannot succeed, and Close has to
// make them return false while the queued values stay receivable.
TEST(ChannelTest, CloseFailsBlockedSendersAndKeepsQueuedValues) {
  struct Case {
    size_t capacity;
    std::vector<int> queued;  // sent before the channel fills up
  };
  for (const Case& c : {Case{0, {}}, Case{2, {10, 11}}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    auto channel = MakeChannel(c.capacity);
    // These sends run on the test's own thread, so a case may list no more values than its
    // capacity; one more would block here with nobody receiving.
    for (int value : c.queued) ASSERT_TRUE(channel->Send(value));

    std::vector<std::unique_ptr<BackgroundCall<bool>>> blocked;
    for (int i = 0; i < 3; ++i) {
      blocked.push_back(
          std::make_unique<BackgroundCall<bool>>([channel, i] { return channel->Send(100 + i); }));
    }
    // Watching one sender is enough: another that starts only after Close finds the channel closed
    // and must return false as well, so the checks below hold either way.
    EXPECT_FALSE(blocked[0]->DoneWithin(kBlockedWindow));
    channel->Close();
    for (auto& sender : blocked) {
      ASSERT_TRUE(sender->DoneWithin(kFinishBound)) << "Close left a sender blocked";
      EXPECT_FALSE(sender->Get());
    }

    EXPECT_TRUE(channel->closed());
    EXPECT_FALSE(channel->Send(7)) << "Send succeeded on a closed channel";
    for (int value : c.queued) EXPECT_EQ(channel->Receive(), value);
    // A hand-off value nobody took is withdrawn, not delivered after Close.
    EXPECT_EQ(channel->Receive(), std::nullopt);
    EXPECT_EQ(channel->TryReceive(), std::nullopt);
  }
}

TEST(ChannelTest, CloseWakesBlockedReceivers) {
  for (size_t capacity : {0, 2}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto channel = MakeChannel(capacity);
    BackgroundCall receive([channel] { return channel->Receive(); });
    // The one-hour timeout is far beyond kFinishBound, so a return within that bound must come
    // from Close and not from the timeout.
    BackgroundCall receive_for([channel] { return channel->ReceiveFor(1h); });
    EXPECT_FALSE(receive.DoneWithin(kBlockedWindow)) << "Receive returned on an empty channel";
    channel->Close();
    ASSERT_TRUE(receive.DoneWithin(kFinishBound));
    ASSERT_TRUE(receive_for.DoneWithin(kFinishBound));
    EXPECT_EQ(receive.Get(), std::nullopt);
    EXPECT_EQ(receive_for.Get(), std::nullopt);
  }
}

TEST(ChannelTest, TryReceiveNeverBlocks) {
  auto buffered = MakeChannel(2);
  // Tries an empty buffered channel and an empty hand-off channel in one background call, so a
  // TryReceive that blocks fails the bound below instead of stopping the test.
  BackgroundCall empty_tries([buffered] {
    return !buffered->TryReceive().has_value() && !MakeChannel(0)->TryReceive().has_value();
  });
  ASSERT_TRUE(empty_tries.DoneWithin(kFinishBound)) << "TryReceive blocked on an empty channel";
  EXPECT_TRUE(empty_tries.Get());

  ASSERT_TRUE(buffered->Send(5));
  EXPECT_EQ(buffered->TryReceive(), 5);
  buffered->Close();
  EXPECT_EQ(buffered->TryReceive(), std::nullopt);
}

TEST(ChannelTest, TryReceiveTakesTheValueOfAWaitingHandOffSender) {
  auto channel = MakeChannel(0);
  BackgroundCall sender([channel] { return channel->Send(9); });
  // The sender offers its value once it runs; poll for it, never blocking.
  std::optional<int> got;
  // The deadline ends the polling if the value never turns up; got then stays empty and the
  // comparison with 9 fails.
  auto deadline = std::chrono::steady_clock::now() + kFinishBound;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    got = channel->TryReceive();
    if (!got) std::this_thread::yield();
  }
  EXPECT_EQ(got, 9);
  ASSERT_TRUE(sender.DoneWithin(kFinishBound)) << "the sender was not released by TryReceive";
  EXPECT_TRUE(sender.Get());
}

TEST(ChannelTest, ReceiveForGivesUpAfterItsTimeout) {
  auto channel = MakeChannel(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel->ReceiveFor(50ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound catches a ReceiveFor that gives up early; the upper one is loose so that a
  // busy machine does not fail the test.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, kFinishBound);

  ASSERT_TRUE(channel->Send(3));
  EXPECT_EQ(channel->ReceiveFor(kFinishBound), 3);

  auto hand_off = MakeChannel(0);
  BackgroundCall sender([hand_off] { return hand_off->Send(4); });
  // The sender may not have started yet, so this receive may have to wait for it; the long timeout
  // leaves time for that.
  EXPECT_EQ(hand_off->ReceiveFor(kFinishBound), 4);
  ASSERT_TRUE(sender.DoneWithin(kFinishBound));
  EXPECT_TRUE(sender.Get());
}

TEST(ChannelTest, ManySendersAndReceiversMoveEveryValueExactlyOnce) {
  constexpr int kSenders = 8;
  constexpr int kReceivers = 4;
  for (size_t capacity : {0, 1, 64}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    // Near-empty channels switch tasks at nearly every value; keep their runs short.
    const int per_sender = capacity < 2 ? 2000 : 10000;
    auto channel = MakeChannel(capacity);

    std::vector<std::unique_ptr<BackgroundCall<bool>>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(std::make_unique<BackgroundCall<bool>>([channel, s, per_sender] {
        for (int i = 0; i < per_sender; ++i) {
          // Each sender has its own range of numbers, so a value tells who sent it. With 2000 per
          // sender, sender 2 sends 4000 to 5999, and 4001 / 2000 gives back 2.
          if (!channel->Send(s * per_sender + i)) return false;
        }
        return true;
      }));
    }
    std::vector<std::unique_ptr<BackgroundCall<std::vector<int>>>> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.push_back(std::make_unique<BackgroundCall<std::vector<int>>>([channel] {
        std::vector<int> got;
        while (std::optional<int> value = channel->Receive()) got.push_back(*value);
        return got;
      }));
    }

    for (auto& sender : senders) {
      ASSERT_TRUE(sender->DoneWithin(60s)) << "a sender never finished";
      EXPECT_TRUE(sender->Get());
    }
    // The receivers loop until Receive returns nothing, which takes a Close. It must come after
    // the senders have finished, or a send still waiting would fail and its value would be
    // missing.
    channel->Close();
    std::vector<int> all;
    for (auto& receiver : receivers) {
      ASSERT_TRUE(receiver->DoneWithin(kFinishBound)) << "a receiver never finished";
      std::vector<int> got = receiver->Get();
      // The channel is one queue, so every receiver sees each sender's values
      // in the order they were sent.
      std::vector<int> last(kSenders, -1);
      int out_of_order = 0;
      for (int value : got) {
        int sender = value / per_sender;
        // Starting from -1 lets the value 0 of sender 0 pass. An equal value counts as out of
        // order too, so a repeat seen by one receiver is caught here.
        if (value <= last[sender]) ++out_of_order;
        last[sender] = value;
      }
      EXPECT_EQ(out_of_order, 0) << "a receiver saw one sender's values out of order";
      all.insert(all.end(), got.begin(), got.end());
    }
    // Which receiver gets which value is up to scheduling, so the lists are merged and sorted.
    // With 8 senders of 2000 the result must be exactly 0 to 15999; a lost value leaves a gap and
    // a repeated one appears twice.
    std::sort(all.begin(), all.end());
    std::vector<int> want(kSenders * per_sender);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want) << "a value was lost or delivered twice";
  }
}

}  // namespace
}  // namespace strandway
