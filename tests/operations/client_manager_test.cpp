#include "operations/client_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/media.h"
#include "models/media_database.h"
#include "support/background_call.h"
#include "support/poll.h"
#include "support/recording_front_end.h"
#include "support/stalled_front_end.h"
#include "support/test_records.h"
#include "support/unanswering_address.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using testing::BackgroundCall;
using ::testing::ElementsAre;
using testing::FrontEndEvent;
using testing::FrontEndEvents;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingFrontEnd;
using testing::StalledFrontEnd;
using testing::TestConfig;
using testing::TestItem;
using testing::TestList;

// Keeps just the method names, in order of arrival, so that one comparison finds a missing, extra
// or misplaced call.
std::vector<std::string> Methods(const FrontEndEvents& calls) {
  std::vector<std::string> methods;
  for (const FrontEndEvent& call : calls) methods.push_back(call.method);
  return methods;
}

// The kind is tested first because a front end records other events besides calls. The marker text
// travels in movie_path, so no other configuration in a test that uses markers may carry the same
// text.
bool IsMarker(const FrontEndEvent& event, const std::string& marker) {
  return event.kind == FrontEndEvent::Kind::kCall && event.method == "media_config_info" &&
         event.config.movie_path == marker;
}

// GoogleTest builds a new fixture for each test, so every test starts with an unused manager and
// with marker numbers from 1.
class ClientManagerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper; the calling test goes on to its next statement.
  void Register(const RecordingFrontEnd& front_end) {
    ASSERT_TRUE(front_end.listening());
    Status registered = manager_->RegistClient(front_end.address());
    ASSERT_TRUE(registered.ok()) << registered.message();
  }

  // Pushes a marker configuration and waits until every front end has it.
  // Pushes reach each front end in order, so what a front end received
  // between the previous marker and this one is everything pushed in
  // between: including nothing.
  std::vector<FrontEndEvents> CallsUntilMarker(
      const std::vector<const RecordingFrontEnd*>& front_ends) {
    // The first call looks for "marker 0", which was never sent; the second sends "marker 2" and
    // looks for "marker 1". Numbers are shared by all front ends of a test, so a front end that
    // missed the previous marker gets an empty result, whatever else it received.
    const std::string previous = "marker " + std::to_string(markers_);
    const std::string marker = "marker " + std::to_string(++markers_);
    manager_->SendMediaConfiguration(TestConfig(marker));
    std::vector<FrontEndEvents> received;
    for (const RecordingFrontEnd* front_end : front_ends) {
      bool arrived = front_end->WaitFor([&](const FrontEndEvents& events) {
        return std::any_of(events.begin(), events.end(),
                           [&](const FrontEndEvent& e) { return IsMarker(e, marker); });
      });
      // EXPECT rather than ASSERT: the function returns a value, which ASSERT does not allow, and
      // the remaining front ends are still collected.
      EXPECT_TRUE(arrived) << "no " << marker << " at " << front_end->address();
      FrontEndEvents between;
      // Before the first marker there is no earlier one to wait for, so everything from the first
      // call on counts.
      bool after_previous = markers_ == 1;
      for (FrontEndEvent& call : front_end->Calls()) {
        if (IsMarker(call, marker)) break;
        // Storing comes before the test for the previous marker, which keeps that marker itself
        // out of the result. Once calls are being stored, the test below sees a moved-from call,
        // but by then it could only set a flag that is already set.
        if (after_previous) between.push_back(std::move(call));
        if (IsMarker(call, previous)) after_previous = true;
      }
      received.push_back(std::move(between));
    }
    return received;
  }

  // Shared so that a background call can hold the manager too: if a test gives up on a call that
  // hangs, the manager outlives the fixture for as long as the call needs it.
  std::shared_ptr<ClientManager> manager_ = std::make_shared<ClientManager>();
  // Number of the last marker sent; 0 means none yet.
  int markers_ = 0;
};

// All cases share the same two connections; the markers between them separate what belongs to one
// case from what belongs to the next.
TEST_F(ClientManagerTest, MediaEventsReachEveryFrontEndAsOneCallPerKind) {
  RecordingFrontEnd first;
  RecordingFrontEnd second;
  Register(first);
  Register(second);

  struct Case {
    const char* name;
    Event event;
    std::vector<std::string> methods;  // what each front end receives
    // Called only after the method names matched, so it can index the calls it expects without
    // checking that they exist. Null where the names say enough.
    std::function<void(const FrontEndEvents&)> check;
    // Null demands an empty log, so an ignored duplicate or an unusable payload must pass
    // silently.
    const char* log = nullptr;  // a line expected on the log
  };
  const Case cases[] = {
      {"one new item",
       {"media.add", std::vector<Media>{TestItem("i1")}},
       {"media_item_info"},
       [](const FrontEndEvents& calls) {
         ASSERT_EQ(calls[0].items.size(), 1u);
         EXPECT_EQ(calls[0].items[0].meta.uuid, "i1");
       }},
      {"one new list, alone",
       {"media.add", std::vector<Media>{TestList("l1")}},
       {"media_list_info"},
       [](const FrontEndEvents& calls) {
         ASSERT_EQ(calls[0].lists.size(), 1u);
         EXPECT_EQ(calls[0].lists[0].meta.uuid, "l1");
       }},
      {"an update of items and lists: lists first, each kind in its order",
       {"media.update",
        std::vector<Media>{TestItem("i1"), TestList("l1"), TestItem("i2"), TestList("l2")}},
       {"media_list_info", "media_item_info"},
       [](const FrontEndEvents& calls) {
         // The event held i1, l1, i2, l2 and arrives as two calls: l1, l2 in the first, then i1,
         // i2 in the second.
         ASSERT_EQ(calls[0].lists.size(), 2u);
         EXPECT_EQ(calls[0].lists[0].meta.uuid, "l1");
         EXPECT_EQ(calls[0].lists[1].meta.uuid, "l2");
         ASSERT_EQ(calls[1].items.size(), 2u);
         EXPECT_EQ(calls[1].items[0].meta.uuid, "i1");
         EXPECT_EQ(calls[1].items[1].meta.uuid, "i2");
       }},
      {"a removal: the lists that held the records",
       {"media.remove", std::vector<Media>{TestList("l1")}},
       {"media_list_info"},
       nullptr},
      {"an empty list of records", {"media.add", std::vector<Media>{}}, {}, nullptr},
      {"a payload that is not a list of records", {"media.update", std::monostate{}}, {}, nullptr},
      {"a duplicate, ignored",
       {"media.duplicated", std::vector<Media>{TestItem("i1")}},
       {},
       nullptr},
      {"a name in other letter case",
       {"Media.Add", std::vector<Media>{TestItem("i1")}},
       {},
       nullptr,
       "Unknown media event type: Media.Add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    manager_->Notify(c.event);
    std::vector<FrontEndEvents> received = CallsUntilMarker({&first, &second});
    // The capture ends only once the marker has arrived everywhere, so a message logged while the
    // event was on its way falls inside it.
    std::string log = ::testing::internal::GetCapturedStderr();
    for (const FrontEndEvents& calls : received) {
      ASSERT_EQ(Methods(calls), c.methods);
      if (c.check) c.check(calls);
    }
    if (c.log) {
      EXPECT_THAT(log, HasSubstr(c.log));
    } else {
      EXPECT_THAT(log, IsEmpty());
    }
  }
}

// A report is forwarded only if its name is one of the five known to front ends and its value has
// the type that name calls for. The cases go out one at a time first, then all in a single batch.
TEST_F(ClientManagerTest, ReportsReachEveryFrontEndUnderTheirCall) {
  RecordingFrontEnd first;
  RecordingFrontEnd second;
  Register(first);
  Register(second);

  using Value = decltype(FrontEndEvent::value);
  struct Case {
    const char* name;
    ReportEvent report;
    const char* method;  // null: no front end receives anything
    // The type counts as much as the amount: progress as the double 0.5 is forwarded, while
    // progress as the integer 1 is dropped.
    Value value;
  };
  const Case cases[] = {
      {"status",
       {"report.event.status", "u1", DownloaderStatus::DOWNLOADING},
       "report_status",
       DownloaderStatus::DOWNLOADING},
      {"progress", {"report.event.progress", "u2", 0.5}, "report_progress", 0.5},
      {"bytes read",
       {"report.event.bytesread", "u3", int64_t{4096}},
       "report_bytesRead",
       int64_t{4096}},
      {"time stamp", {"report.event.timestamp", "u4", 17.25}, "report_timeStamp", 17.25},
      {"error",
       {"report.event.error", "u5", std::string("no space")},
       "report_error",
       std::string("no space")},
      {"length stays in the engine", {"report.event.length", "u6", int64_t{100}}, nullptr, {}},
      {"duration stays in the engine", {"report.event.duration", "u7", 3.0}, nullptr, {}},
      {"unknown name", {"report.event.speed", "u8", 1.0}, nullptr, {}},
      {"progress of the wrong kind", {"report.event.progress", "u9", int64_t{1}}, nullptr, {}},
      {"status of the wrong kind",
       {"report.event.status", "u10", std::string("DONE")},
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->SendMediaReports({c.report});
    for (const FrontEndEvents& calls : CallsUntilMarker({&first, &second})) {
      if (!c.method) {
        EXPECT_THAT(Methods(calls), IsEmpty());
        // With no call received there is no calls[0] to look at.
        continue;
      }
      ASSERT_THAT(Methods(calls), ElementsAre(c.method));
      EXPECT_EQ(calls[0].service, "ReportService");
      EXPECT_EQ(calls[0].uuid, c.report.Uuid);
      EXPECT_EQ(calls[0].value, c.value);
    }
  }

  // All of them at once: the forwarded ones arrive in order, the others not.
  std::vector<ReportEvent> reports;
  // Of the ten reports five are forwarded, so each front end must show report_status,
  // report_progress, report_bytesRead, report_timeStamp and report_error, in this order.
  std::vector<std::string> forwarded;
  for (const Case& c : cases) {
    reports.push_back(c.report);
    if (c.method) forwarded.push_back(c.method);
  }
  manager_->SendMediaReports(reports);
  for (const FrontEndEvents& calls : CallsUntilMarker({&first, &second})) {
    EXPECT_EQ(Methods(calls), forwarded);
  }
}

TEST_F(ClientManagerTest, RegisteringAnAddressAgainReplacesItsClient) {
  RecordingFrontEnd front_end;
  Register(front_end);
  Register(front_end);
  EXPECT_EQ(manager_->GetClients().size(), 1u);

  // If the replaced client were still served, this one push would be recorded twice.
  manager_->SendMediaConfiguration(TestConfig("once"));
  // Ends the second connection as well; the wait below counts two, the replaced one and this one.
  ASSERT_TRUE(manager_->UnregistClient(front_end.address()).ok());
  EXPECT_TRUE(manager_->GetClients().empty());
  // With every connection ended, everything sent has been recorded.
  ASSERT_TRUE(front_end.WaitUntilAllDisconnected(2));
  FrontEndEvents calls = front_end.Calls();
  // Once, and delivered: a push on the closed first connection would be lost.
  // (Connections are numbered as their tasks start, which under load need
  // not be the order they were made, so the number says nothing here.)
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].config.movie_path, "once");
}

TEST_F(ClientManagerTest, UnregisteringClosesThatFrontEndAloneAndUnknownAddressesChangeNothing) {
  RecordingFrontEnd leaving;
  RecordingFrontEnd staying;
  Register(leaving);
  Register(staying);

  // An address that was never registered is not an error, and both clients must still be there
  // afterwards.
  EXPECT_TRUE(manager_->UnregistClient("127.0.0.1:1").ok());
  EXPECT_EQ(manager_->GetClients().size(), 2u);

  EXPECT_TRUE(manager_->UnregistClient(leaving.address()).ok());
  EXPECT_TRUE(leaving.WaitUntilAllDisconnected());
  auto clients = manager_->GetClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->first, staying.address());

  // The marker goes to every client still registered. By the time the staying front end has it,
  // the other must have received nothing.
  CallsUntilMarker({&staying});
  EXPECT_TRUE(leaving.Calls().empty());
}

// Each case fails in its own way: the connection is refused, never answered, or the address cannot
// be used at all. All three must return an error, log it and leave no client behind.
TEST_F(ClientManagerTest, AnUnreachableFrontEndIsNotRegistered) {
  auto unanswering = std::make_shared<testing::UnansweringAddress>();
  ASSERT_TRUE(unanswering->ready());
  // The first value bounds connecting and is shortened so that the unanswered case ends soon; the
  // second, for writing, keeps its usual value.
  manager_->SetTimeouts(300ms, kPushWriteTimeout);
  struct Case {
    const char* name;
    std::string addr;
  };
  const Case cases[] = {
      {"nobody listening", testing::RefusingAddress()},
      {"connection attempts unanswered", unanswering->address()},
      {"no port", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Run in the background so that a registration that hangs fails the test rather than blocking
    // it. The lambda owns copies of the manager pointer and the address because it may still be
    // running when the case is abandoned.
    BackgroundCall regist(
        [manager = manager_, addr = c.addr] { return manager->RegistClient(addr); });
    bool done = regist.DoneWithin(20s);
    // Fetched before the assertion below, which may return early and would otherwise leave stderr
    // captured.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << "registration never gave up";
    Status status = regist.Get();
    EXPECT_FALSE(status.ok());
    // The log line must carry the same message as the returned status.
    EXPECT_THAT(log, HasSubstr("Connect to client failed with error: " + status.message()));
    EXPECT_TRUE(manager_->GetClients().empty());
  }
}

TEST_F(ClientManagerTest, AFrontEndThatWentAwayIsReconnectedOnceBackWhileOthersGetEveryPush) {
  auto away = std::make_unique<RecordingFrontEnd>();
  RecordingFrontEnd staying;
  Register(*away);
  Register(staying);
  const int port = away->port();
  away->Stop();

  // Pushes go on for the other front end; the client of the one that left
  // stays registered, its connection closed once a write to it failed.
  // (Its pushes are written by a task of its own, which may reconnect
  // before or after the front end is back.)
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) CallsUntilMarker({&staying});
  EXPECT_EQ(manager_->GetClients().size(), 2u);

  away = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(away->listening());
  CallsUntilMarker({away.get(), &staying});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("MixedClient reopen"));
  EXPECT_EQ(CountCalls(staying.Events(), "media_config_info"), 4u);
}

// One front end accepts the connection but never reads, so a write to it blocks once the buffers
// are full. The pushes must still finish in time and reach the reading front end complete and in
// order.
TEST_F(ClientManagerTest, AFrontEndThatStopsReadingDoesNotHoldUpTheOthers) {
  testing::StalledFrontEnd stalled;
  ASSERT_TRUE(stalled.listening());
  RecordingFrontEnd reading;
  // Short for the test, yet long enough for a reading front end to take a
  // push of megabytes, also in sanitized builds.
  manager_->SetTimeouts(kClientConnectTimeout, 5s);
  ASSERT_TRUE(manager_->RegistClient(stalled.address()).ok());
  Register(reading);

  constexpr int kPushes = 100;
  // Of the pushes 0 to 99, numbers 0 and 50 are the huge ones. With a write timeout of 5 s two
  // blocked writes cost about ten seconds, well below the 60 s allowed for all pushes.
  constexpr int kHugeEvery = 50;
  // Now and then a push larger than what the stalled connection can hold, so
  // that writing to it blocks: once on the first connection, and again on
  // the one made after it was given up.
  BackgroundCall pushes([manager = manager_] {
    // 6 << 20 is 6,291,456 bytes.
    const std::string huge(6 << 20, 'x');
    for (int i = 0; i < kPushes; ++i) {
      manager->SendMediaConfiguration(
          TestConfig(i % kHugeEvery == 0 ? huge : "push " + std::to_string(i)));
    }
    return true;
  });
  ASSERT_TRUE(pushes.DoneWithin(60s)) << "pushes were held up by the front end that never reads";
  // The pushing thread being done does not mean that the last push has been recorded, hence a wait
  // of its own.
  ASSERT_TRUE(reading.WaitForCalls("media_config_info", kPushes, 30s))
      << CountCalls(reading.Events(), "media_config_info") << " pushes arrived";
  FrontEndEvents calls = reading.Calls();
  // The exact count matters for the loop below: one lost or repeated push would shift every index
  // after it.
  ASSERT_EQ(calls.size(), static_cast<size_t>(kPushes));
  for (int i = 0; i < kPushes; ++i) {
    if (i % kHugeEvery != 0) {
      EXPECT_EQ(calls[i].config.movie_path, "push " + std::to_string(i));
    } else {
      // Compares only the size, so a failure does not print megabytes of text.
      EXPECT_EQ(calls[i].config.movie_path.size(), size_t{6} << 20);
    }
  }
  // The stalled front end's connection was given up and made again.
  EXPECT_TRUE(stalled.WaitForAccepted(2));
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ClientManagerTest, PushesNeverWaitForAFrontEndThatDoesNotReadAndAFullQueueDropsIt) {
  testing::StalledFrontEnd stalled;
  ASSERT_TRUE(stalled.listening());
  RecordingFrontEnd reading;
  manager_->SetTimeouts(kClientConnectTimeout, 10s);
  constexpr size_t kCapacity = 16;
  manager_->SetLimits({kCapacity, kMaxPushFailures});
  ASSERT_TRUE(manager_->RegistClient(stalled.address()).ok());
  Register(reading);

  // The first push fills the stalled front end's connection and holds its
  // sender for the write time-out; the pushes after it fill its queue. Each
  // waits until the reading front end has it, so that this one's queue
  // never fills.
  constexpr int kPushes = 3 * kCapacity;
  ::testing::internal::CaptureStderr();
  BackgroundCall pushes([manager = manager_, &reading] {
    manager->SendMediaConfiguration(TestConfig(std::string(6 << 20, 'x')));
    for (int i = 1; i < kPushes; ++i) {
      if (!reading.WaitForCalls("media_config_info", i)) return false;
      manager->SendMediaConfiguration(TestConfig("push " + std::to_string(i)));
    }
    return true;
  });
  // Far less than the write time-out, which every push would wait for if
  // pushes waited for the front end that never reads.
  const bool quick = pushes.DoneWithin(3s);
  ASSERT_TRUE(reading.WaitForCalls("media_config_info", kPushes, 30s));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(quick) << "pushes waited for the front end that never reads";
  ASSERT_TRUE(pushes.Get());

  FrontEndEvents calls = reading.Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kPushes));
  for (int i = 1; i < kPushes; ++i)
    EXPECT_EQ(calls[i].config.movie_path, "push " + std::to_string(i));
  // Given up once, saying why; the other goes on.
  EXPECT_EQ(Occurrences(log, "Front end " + stalled.address() + " dropped: "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("filled its queue"));
  auto clients = manager_->GetClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->first, reading.address());
  // Its connection is closed, with part of the first push on it at most.
  StalledFrontEnd::Drained drained = stalled.Drain(0);
  EXPECT_TRUE(drained.closed);
  EXPECT_THAT(drained.bytes, Not(HasSubstr("push 1")));
}

TEST_F(ClientManagerTest, AFrontEndThatIsGoneIsDroppedAfterItsFailuresUntilItRegistersAgain) {
  auto gone = std::make_unique<RecordingFrontEnd>();
  RecordingFrontEnd staying;
  Register(*gone);
  Register(staying);
  const int port = gone->port();
  const std::string address = gone->address();
  gone->Stop();

  // Pushes go on until its sender has given it up once its failures
  // allowed. A sender that falls behind writes the pushes waiting for it at
  // once, which fail once: how many pushes that takes depends on the pace.
  ::testing::internal::CaptureStderr();
  constexpr int kMostPushes = 50 * kMaxPushFailures;
  for (int i = 0; i < kMostPushes && manager_->GetClients().size() > 1; ++i) {
    CallsUntilMarker({&staying});
    testing::PollUntil([&] { return manager_->GetClients().size() == 1; }, 20ms);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  auto clients = manager_->GetClients();
  ASSERT_EQ(clients.size(), 1u) << log;
  EXPECT_EQ(clients.begin()->first, staying.address());
  EXPECT_EQ(Occurrences(log, "Front end " + address + " dropped: "), 1u) << log;
  // Not reconnected at every push.
  EXPECT_LE(Occurrences(log, "MixedClient reopen"), static_cast<size_t>(kMaxPushFailures)) << log;

  // Back, it hears nothing until it registers again.
  gone = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(gone->listening());
  CallsUntilMarker({&staying});
  Register(*gone);
  std::vector<FrontEndEvents> received = CallsUntilMarker({gone.get(), &staying});
  EXPECT_THAT(received[0], IsEmpty());
  ASSERT_TRUE(manager_->UnregistClient(gone->address()).ok());
  ASSERT_TRUE(gone->WaitUntilAllDisconnected());
  EXPECT_EQ(CountCalls(gone->Events(), "media_config_info"), 1u);
}

// Four threads push to the same connection while another keeps registering and removing a second
// client. If two messages mixed on the wire, the front end could not read them as whole calls with
// unbroken sequence numbers.
TEST_F(ClientManagerTest, ConcurrentPushesNeverInterleaveOnAConnection) {
  RecordingFrontEnd front_end;
  RecordingFrontEnd coming_and_going;
  Register(front_end);

  constexpr int kThreads = 4;
  constexpr int kPushesEach = 50;
  std::atomic<bool> pushing{true};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; a reference would also dangle
    // after the loop.
    pushers.emplace_back([this, t] {
      for (int i = 0; i < kPushesEach; ++i) {
        if (i % 2 == 0) {
          manager_->Notify({"media.update", std::vector<Media>{TestItem("i"), TestList("l")}});
        } else {
          manager_->SendMediaReports({{"report.event.progress", "u" + std::to_string(t), 0.1 * i}});
        }
      }
    });
  }
  // Registration and removal go on meanwhile.
  std::thread churn([&] {
    // Ends with the pushes, or after 200 rounds if those take longer.
    for (int i = 0; i < 200 && pushing.load(); ++i) {
      manager_->RegistClient(coming_and_going.address());
      manager_->UnregistClient(coming_and_going.address());
    }
  });
  // The pushers are joined first, so registration goes on for as long as they push. Every thread
  // must be joined before its std::thread is destroyed, or the program terminates.
  for (std::thread& pusher : pushers) pusher.join();
  pushing.store(false);
  churn.join();

  // Each media event is a list call and an item call; each report one call.
  const size_t view_calls = kThreads * (kPushesEach / 2) * 2;
  const size_t report_calls = kThreads * (kPushesEach / 2);
  ASSERT_TRUE(front_end.WaitFor([&](const FrontEndEvents& events) {
    return CountCalls(events, "media_list_info") + CountCalls(events, "media_item_info") +
               CountCalls(events, "report_progress") ==
           view_calls + report_calls;
  }));
  std::map<std::string, int32_t> last_seqid;
  for (const FrontEndEvent& call : front_end.Calls()) {
    // Any other number would mean that the manager had to connect again along the way.
    EXPECT_EQ(call.connection, 1);
    // Each service counts for itself from 1 without gaps. A new map entry starts at 0, so the
    // first call must carry 1, the next 2, and so on.
    EXPECT_EQ(call.seqid, ++last_seqid[call.service]) << call.service;
  }
  EXPECT_EQ(last_seqid["ViewService"], static_cast<int32_t>(view_calls));
  EXPECT_EQ(last_seqid["ReportService"], static_cast<int32_t>(report_calls));
}

// Here the event takes the whole way: the database tells its observers, and the manager, which
// Serve() made one of them, pushes to its clients.
TEST(ClientManagerServiceTest, ServesMediaEventsUntilStopThenClosesEveryConnection) {
  RecordingFrontEnd first;
  RecordingFrontEnd second;
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  ClientManager& manager = GetClientManager();
  ASSERT_TRUE(manager.Serve().ok());
  ASSERT_TRUE(manager.RegistClient(first.address()).ok());
  ASSERT_TRUE(manager.RegistClient(second.address()).ok());

  GetMediaDatabase().NofityObservers({"media.add", std::vector<Media>{TestItem("i1")}});
  // Waiting for both deliveries before Stop() keeps the shutdown from racing them.
  ASSERT_TRUE(first.WaitForCalls("media_item_info", 1));
  ASSERT_TRUE(second.WaitForCalls("media_item_info", 1));

  manager.Stop();
  EXPECT_TRUE(first.WaitUntilAllDisconnected());
  EXPECT_TRUE(second.WaitUntilAllDisconnected());
  EXPECT_TRUE(manager.GetClients().empty());
  // Nothing was sent on the way out.
  EXPECT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(second.Calls().size(), 1u);

  // No longer an observer, and no longer registering.
  GetMediaDatabase().NofityObservers({"media.add", std::vector<Media>{TestItem("i2")}});
  // The front end still listens, so this failure comes from the stopped manager and not from the
  // network. The refused attempt must leave neither a client nor an open connection.
  EXPECT_FALSE(manager.RegistClient(first.address()).ok());
  EXPECT_TRUE(manager.GetClients().empty());
  EXPECT_TRUE(first.WaitUntilAllDisconnected());
  // Still one call: the record i2, announced after the stop, reached nobody.
  EXPECT_EQ(first.Calls().size(), 1u);
}

}  // namespace
}  // namespace strandway
