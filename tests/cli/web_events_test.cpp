// How changes reach the web page, and the page's actions the engine: at
// most one update per record in each interval and none held back longer,
// the event hub that hands them to every listening page, and the queue of
// actions that are carried out once or not at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/event_hub.h"
#include "cli/update_coalescer.h"
#include "cli/web_action_queue.h"

namespace strandway::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(UpdateCoalescerTest, OneUpdatePerIntervalNoneHeldLonger) {
  // At each step (milliseconds from the start): the keys marked, then the
  // keys due, then when the next update is due (-1: none waits).
  struct Step {
    int at;
    std::vector<std::string> marked;
    std::vector<std::string> due;
    int next;
  };
  const Step steps[] = {
      // A first change goes out at once.
      {0, {"a"}, {"a"}, -1},
      // Changes within the interval wait for its end, as one.
      {10, {"a"}, {}, 100},
      {50, {"a", "a"}, {}, 100},
      {99, {}, {}, 100},
      // Another key is not held back by the first.
      {99, {"b"}, {"b"}, 100},
      {100, {}, {"a"}, -1},
      // Quiet for a whole interval since the last update: at once again.
      {250, {"a"}, {"a"}, -1},
      // Many keys marked together are due together, in key order.
      {400, {"c", "b", "a"}, {"a", "b", "c"}, -1},
      {420, {"b", "a"}, {}, 500},
      // Taken late: what waits goes out then, and the interval counts from
      // then.
      {700, {}, {"a", "b"}, -1},
      {750, {"a"}, {}, 800},
  };
  UpdateCoalescer coalescer(milliseconds(100));
  const Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    const Clock::time_point now = start + milliseconds(step.at);
    for (const std::string& key : step.marked) coalescer.Mark(key);
    EXPECT_EQ(coalescer.TakeDue(now), step.due);
    if (step.next < 0) {
      EXPECT_FALSE(coalescer.NextDue());
    } else {
      ASSERT_TRUE(coalescer.NextDue());
      EXPECT_EQ(*coalescer.NextDue(), start + milliseconds(step.next));
    }
  }
}

TEST(UpdateCoalescerTest, AStreamOfReportsGivesTenUpdatesASecond) {
  // A report every 5 ms for a second, updates taken whenever they fall due.
  UpdateCoalescer coalescer(milliseconds(100));
  const Clock::time_point start{};
  std::vector<int> sent_at;
  for (int at = 0; at <= 1000; at += 5) {
    const Clock::time_point now = start + milliseconds(at);
    coalescer.Mark("download");
    if (!coalescer.TakeDue(now).empty()) sent_at.push_back(at);
  }
  EXPECT_EQ(sent_at, (std::vector<int>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  coalescer.Clear();
  EXPECT_FALSE(coalescer.NextDue());
}

TEST(EventHubTest, EventStreamTextSplitsLines) {
  EXPECT_EQ(EventStreamText({"record", "{\"id\":\"a\"}"}),
            "event: record\ndata: {\"id\":\"a\"}\n\n");
  EXPECT_EQ(EventStreamText({"library", "one\ntwo"}), "event: library\ndata: one\ndata: two\n\n");
  EXPECT_EQ(EventStreamText({"x", ""}), "event: x\ndata: \n\n");
}

TEST(EventHubTest, ListenersReadFromWhereTheyJoined) {
  EventHub hub(16, 2);
  hub.Publish({"a", "1"});
  std::optional<EventHub::Cursor> first = hub.Join();
  ASSERT_TRUE(first);
  hub.Publish({"b", "2"});
  std::optional<EventHub::Cursor> second = hub.Join();
  ASSERT_TRUE(second);
  // As many as may listen do.
  EXPECT_FALSE(hub.Join());
  hub.Publish({"c", "3"});

  auto names = [](const EventHub::Batch& batch) {
    std::vector<std::string> out;
    for (const ServerEvent& event : batch.events) out.push_back(event.name);
    return out;
  };
  const auto soon = Clock::now() + milliseconds(10);
  EXPECT_THAT(names(hub.Wait(*first, soon)), ElementsAre("b", "c"));
  EXPECT_THAT(names(hub.Wait(*second, soon)), ElementsAre("c"));
  // Nothing new: the wait ends at its deadline, empty.
  EventHub::Batch none = hub.Wait(*first, Clock::now() + milliseconds(10));
  EXPECT_THAT(none.events, IsEmpty());
  EXPECT_FALSE(none.closed);
  hub.Leave();
  EXPECT_TRUE(hub.Join());
}

TEST(EventHubTest, ASlowListenerIsToldItLostEvents) {
  EventHub hub(3, 1);
  std::optional<EventHub::Cursor> cursor = hub.Join();
  ASSERT_TRUE(cursor);
  for (int i = 0; i < 5; ++i) hub.Publish({"e", std::to_string(i)});
  EventHub::Batch batch = hub.Wait(*cursor, Clock::now());
  EXPECT_TRUE(batch.lost);
  ASSERT_EQ(batch.events.size(), 3u);
  EXPECT_EQ(batch.events.front().data, "2");
  hub.Publish({"e", "5"});
  batch = hub.Wait(*cursor, Clock::now());
  EXPECT_FALSE(batch.lost);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events.front().data, "5");
}

TEST(EventHubTest, PublishingAndClosingEndWaits) {
  EventHub hub(16, 4);
  std::optional<EventHub::Cursor> cursor = hub.Join();
  ASSERT_TRUE(cursor);
  std::thread publisher([&] {
    std::this_thread::sleep_for(milliseconds(20));
    hub.Publish({"record", "{}"});
    std::this_thread::sleep_for(milliseconds(20));
    hub.Close();
  });
  const auto started = Clock::now();
  EventHub::Batch batch = hub.Wait(*cursor, Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(batch.events.size(), 1u);
  batch = hub.Wait(*cursor, Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(batch.closed);
  // Both ended long before their deadlines.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  publisher.join();
  // Closed for good.
  EXPECT_FALSE(hub.Join());
  EXPECT_TRUE(hub.Wait(*cursor, Clock::now() + std::chrono::seconds(10)).closed);
}

TEST(WebActionQueueTest, AnActionIsCarriedOutOnceClaimedAndDroppedOnceWithdrawn) {
  std::atomic<int> wakes{0};
  WebActionQueue queue([&] { ++wakes; });
  // The engine's task: takes what waits when woken, carries it out.
  std::atomic<bool> ending{false};
  std::vector<WebAction::Kind> done;
  std::thread engine([&] {
    while (!ending) {
      for (const auto& ticket : queue.TakeAll()) {
        if (!ticket->Claim()) continue;
        done.push_back(ticket->action().kind);
        ticket->Settle(ticket->action().kind == WebAction::Kind::kStart
                           ? Status()
                           : Status::Error("refused by the engine"));
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  WebAction start;
  start.kind = WebAction::Kind::kStart;
  EXPECT_TRUE(queue.Submit(start, milliseconds(5000), milliseconds(5000)).ok());
  WebAction pause;
  pause.kind = WebAction::Kind::kPause;
  EXPECT_EQ(queue.Submit(pause, milliseconds(5000), milliseconds(5000)).message(),
            "refused by the engine");
  ending = true;
  engine.join();
  EXPECT_THAT(done, ElementsAre(WebAction::Kind::kStart, WebAction::Kind::kPause));
  EXPECT_EQ(wakes, 2);

  // Nobody takes it in time: the submitter hears so, and the action is not
  // carried out later.
  const auto started = Clock::now();
  Status late = queue.Submit(start, milliseconds(20), milliseconds(5000));
  EXPECT_FALSE(late.ok());
  EXPECT_THAT(late.message(), ::testing::HasSubstr("nothing was done"));
  EXPECT_LT(Clock::now() - started, milliseconds(4000));
  EXPECT_TRUE(queue.Waiting());
  auto tickets = queue.TakeAll();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_FALSE(tickets.front()->Claim());
  EXPECT_FALSE(queue.Waiting());
}

}  // namespace
}  // namespace strandway::cli
