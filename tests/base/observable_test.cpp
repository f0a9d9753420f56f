/*
 * Checks how Observable hands events to its observers: the order of calls, double registration,
 * removal, changes made from inside a notification, and use from several threads. In most tests
 * the observers write into a shared Journal, which is read afterwards and compared with the
 * expected order of names. The concurrent test counts calls instead, since their order is not
 * fixed there. Calls that might block run in a BackgroundCall with a bounded wait, and they share
 * ownership of the objects they use.
 */
#include "base/observable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/observer.h"
#include "support/background_call.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCall;
using ::testing::ElementsAre;

// Bounds the wait for a background call, so a deadlock shows up as a failed assertion instead of a
// test that hangs.
constexpr auto kFinishBound = 30s;

// Every notification of the observers sharing it, in the order they came.
class Journal {
 public:
  void Add(const std::string& name, const Event& event) {
    // Both vectors grow under one lock, so the same index in each belongs to the same
    // notification.
    std::lock_guard lock(mu_);
    names_.push_back(name);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // adding.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<Event> events_;
};

class Recorder : public Observer {
 public:
  Recorder(std::string name, Journal* journal) : name_(std::move(name)), journal_(journal) {}
  void Notify(const Event& event) override { journal_->Add(name_, event); }

 private:
  std::string name_;
  // Not owned: the journal must outlive every notification this recorder gets.
  Journal* journal_;
};

// Builds an event whose payload holds both a single item and a list that names it, so comparing
// payloads covers both kinds of Media.
Event MediaAddEvent() {
  rpc::MediaItem item;
  item.meta.__set_uuid("item-1");
  rpc::MediaList list;
  list.meta.__set_uuid("list-1");
  list.__set_items({"item-1"});
  return Event{std::string(events::kMediaAdd), std::vector<Media>{item, list}};
}

// The list of a test with its observers: a notification may outlive a failed
// test on a task of its own, so everything is owned together.
struct Observers {
  // Declared before the recorders that keep its address, so it is built before them and destroyed
  // after them.
  Journal journal;
  Observable observable;
  Recorder a{"A", &journal};
  Recorder b{"B", &journal};
  Recorder c{"C", &journal};
};

TEST(ObservableTest, NotifiesObserversOnceEachInRegistrationOrder) {
  Observers o;
  o.observable.RegistObserver(&o.a);
  o.observable.RegistObserver(&o.b);
  const Event event = MediaAddEvent();
  o.observable.NofityObservers(event);

  EXPECT_THAT(o.journal.names(), ElementsAre("A", "B"));
  // The check of the names above also guards this loop, which would pass without comparing
  // anything if the journal were empty.
  for (const Event& seen : o.journal.events()) {
    EXPECT_EQ(seen.Type, event.Type);
    EXPECT_TRUE(seen.Data == event.Data) << "an observer got another payload";
  }
}

TEST(ObservableTest, RegistrationsAndRemovals) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and work only on the
    // Observers passed in.
    void (*change)(Observers&);
    std::vector<std::string> notified;
  };
  const Case cases[] = {
      {"nobody registered", [](Observers&) {}, {}},
      {"registered twice is notified twice",
       [](Observers& o) {
         o.observable.RegistObserver(&o.a);
         o.observable.RegistObserver(&o.a);
       },
       {"A", "A"}},
      {"removal takes out only the first of two registrations",
       [](Observers& o) {
         o.observable.RegistObserver(&o.a);
         o.observable.RegistObserver(&o.b);
         o.observable.RegistObserver(&o.a);
         // The list is A, B, A here. Taking out the first A leaves B, A, while taking out the last
         // would leave A, B, so the expected order tells the two apart.
         o.observable.UnregistObserver(&o.a);
       },
       {"B", "A"}},
      {"removing an unknown observer changes nothing",
       [](Observers& o) {
         o.observable.RegistObserver(&o.a);
         o.observable.RegistObserver(&o.b);
         o.observable.UnregistObserver(&o.c);
       },
       {"A", "B"}},
      {"removed observer is not notified",
       [](Observers& o) {
         o.observable.RegistObserver(&o.a);
         o.observable.RegistObserver(&o.b);
         o.observable.UnregistObserver(&o.a);
         // The second removal finds A already gone and must leave B in place.
         o.observable.UnregistObserver(&o.a);
       },
       {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, so neither registrations nor journal entries carry over.
    Observers o;
    c.change(o);
    o.observable.NofityObservers(MediaAddEvent());
    EXPECT_EQ(o.journal.names(), c.notified);
  }
}

// On its first notification, takes itself off the list and puts `next` on it.
class HandOver : public Observer {
 public:
  HandOver(Observable* observable, Observer* next, Journal* journal)
      : observable_(observable), next_(next), journal_(journal) {}
  void Notify(const Event& event) override {
    journal_->Add("HandOver", event);
    // Runs while NofityObservers is still going through its observers. If that held a
    // non-recursive lock during the callbacks, this call would block forever.
    observable_->UnregistObserver(this);
    observable_->RegistObserver(next_);
  }

 private:
  Observable* observable_;
  Observer* next_;
  Journal* journal_;
};

TEST(ObservableTest, ObserverMayChangeTheListDuringNotification) {
  struct World {
    Observers o;
    // Declared after `o`, whose members' addresses it takes.
    HandOver hand_over{&o.observable, &o.b, &o.journal};
  };
  // Each background lambda holds its own shared_ptr, so a failed ASSERT can leave the test while
  // the call still uses the world.
  auto world = std::make_shared<World>();
  world->o.observable.RegistObserver(&world->hand_over);
  world->o.observable.RegistObserver(&world->o.a);

  BackgroundCall first([world] { world->o.observable.NofityObservers(MediaAddEvent()); });
  ASSERT_TRUE(first.DoneWithin(kFinishBound)) << "changing the list from Notify deadlocked";
  // The walk uses the list as it was when it started: A is still notified,
  // B, added during the walk, is not.
  EXPECT_THAT(world->o.journal.names(), ElementsAre("HandOver", "A"));

  BackgroundCall second([world] { world->o.observable.NofityObservers(MediaAddEvent()); });
  ASSERT_TRUE(second.DoneWithin(kFinishBound));
  // The journal keeps the first two entries. The list is now A, B, so the second walk adds those
  // two names.
  EXPECT_THAT(world->o.journal.names(), ElementsAre("HandOver", "A", "A", "B"));
}

class Counter : public Observer {
 public:
  // Relaxed order is enough, as atomic increments lose no count and no other data is passed along
  // with it.
  void Notify(const Event&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> count{0};
};

TEST(ObservableTest, ConcurrentNotificationsAndRegistrations) {
  constexpr int kNotifiers = 3;
  constexpr int kChurners = 3;
  constexpr int kRounds = 2000;
  struct World {
    Observable observable;
    Counter steady;
    Counter churning[kChurners];
  };
  auto world = std::make_shared<World>();
  world->observable.RegistObserver(&world->steady);

  std::vector<std::unique_ptr<BackgroundCall<void>>> calls;
  for (int n = 0; n < kNotifiers; ++n) {
    calls.push_back(std::make_unique<BackgroundCall<void>>([world] {
      const Event event{std::string(events::kMediaUpdate), std::monostate{}};
      for (int i = 0; i < kRounds; ++i) world->observable.NofityObservers(event);
    }));
  }
  for (int c = 0; c < kChurners; ++c) {
    calls.push_back(std::make_unique<BackgroundCall<void>>([world, c] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round adds the counter twice and removes it twice, so a notification can meet it
        // zero, one or two times, and a finished round leaves none behind.
        world->observable.RegistObserver(&world->churning[c]);
        world->observable.RegistObserver(&world->churning[c]);
        world->observable.UnregistObserver(&world->churning[c]);
        world->observable.UnregistObserver(&world->churning[c]);
      }
    }));
  }
  // The counts below are final only once every notifier and churner has ended.
  for (auto& call : calls) ASSERT_TRUE(call->DoneWithin(kFinishBound));

  // The observer registered throughout saw every notification exactly once.
  EXPECT_EQ(world->steady.count.load(), kNotifiers * kRounds);
  int churned[kChurners];
  for (int c = 0; c < kChurners; ++c) {
    churned[c] = world->churning[c].count.load();
    // A churning counter is on the list at most twice, so 3 * 2000 notifications reach it at most
    // 12000 times. There is no lower bound, because scheduling may let it miss them all.
    EXPECT_LE(churned[c], 2 * kNotifiers * kRounds);
  }
  // Every registration was taken back again.
  world->observable.NofityObservers(Event{std::string(events::kMediaUpdate), std::monostate{}});
  // One more notification brings the steady counter from 6000 to 6001, while the churning ones
  // must stay at the values saved above.
  EXPECT_EQ(world->steady.count.load(), kNotifiers * kRounds + 1);
  for (int c = 0; c < kChurners; ++c) EXPECT_EQ(world->churning[c].count.load(), churned[c]);
}

}  // namespace
}  // namespace strandway
