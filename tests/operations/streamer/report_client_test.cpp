/*
 * Runs the report client against a recording front end and checks what arrives, in what order and
 * on which connection. Most reports go into a queue that a sender writes out, while error reports
 * are written on the caller's task over the same connection. A test therefore sends a marker
 * status last and waits for it before it compares the recorded calls. The remaining tests cover
 * the filters, the throttle for each record, a server that is missing and one that goes away and
 * returns.
 */
#include "operations/streamer/report_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/timings.h"
#include "support/background_call.h"
#include "support/recording_front_end.h"
#include "support/unanswering_address.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using testing::BackgroundCall;
using ::testing::ElementsAreArray;
using testing::FrontEndEvent;
using testing::FrontEndEvents;
using ::testing::HasSubstr;
using testing::RecordingFrontEnd;
using Value = decltype(FrontEndEvent::value);

// What a front end saw of one report.
struct Seen {
  std::string method;
  std::string uuid;
  // Equality of a variant includes which alternative it holds, so an int64_t 5 does not equal a
  // double 5.0 and a report sent with the wrong type is noticed.
  Value value;
  bool operator==(const Seen&) const = default;
};

// Used when a comparison fails. It prints the index of the held alternative, because the variant
// itself has no stream operator.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.method << "(" << seen.uuid << ", value #" << seen.value.index() << ")";
}

// Keeps the order of arrival but drops service, connection and sequence id, which the tests check
// separately where they matter.
std::vector<Seen> Reports(const FrontEndEvents& calls) {
  std::vector<Seen> seen;
  for (const FrontEndEvent& call : calls) seen.push_back({call.method, call.uuid, call.value});
  return seen;
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class ReportClientTest : public ::testing::Test {
 protected:
  // A client of `front_end`'s ReportService, connected.
  static std::unique_ptr<ReportClient> ConnectedTo(const RecordingFrontEnd& front_end) {
    // An EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(front_end.listening());
    auto client = std::make_unique<ReportClient>("127.0.0.1", front_end.port());
    EXPECT_TRUE(client->Open());
    return client;
  }

  // Sends a status report that ends a test's sequence and waits until it has
  // arrived; everything queued before it has arrived by then.
  static FrontEndEvents CallsUpToMarker(ReportClient& client, const RecordingFrontEnd& front_end,
                                        const std::string& marker = "marker") {
    // Status reports are not throttled, so the marker is sure to be queued. Its uuid must differ
    // from the others in the test, or the wait would end too early.
    client.ReportStatus(marker, DownloaderStatus::FINISHED);
    EXPECT_TRUE(front_end.WaitFor([&](const FrontEndEvents& events) {
      for (const FrontEndEvent& event : events) {
        if (event.uuid == marker) return true;
      }
      return false;
    }));
    FrontEndEvents calls = front_end.Calls();
    // The marker is removed if it came last. A report that arrived after it would leave it in the
    // list and make the comparison fail.
    if (!calls.empty() && calls.back().uuid == marker) calls.pop_back();
    return calls;
  }
};

TEST_F(ReportClientTest, ReportsArriveInOrderAsOneWayCallsOfTheReportService) {
  RecordingFrontEnd front_end;
  std::unique_ptr<ReportClient> client = ConnectedTo(front_end);

  std::vector<Seen> expected;
  for (int i = 0; i < 30; ++i) {
    // Alternating values, PAUSE for 0 and DOWNLOADING for 1, make a swap of two neighbours
    // visible.
    auto status = i % 2 ? DownloaderStatus::DOWNLOADING : DownloaderStatus::PAUSE;
    client->ReportStatus("burst", status);
    expected.push_back({"report_status", "burst", status});
  }
  client->ReportLength("u1", 1 << 20);
  client->ReportDuration("u1", 90.5);
  client->ReportProgress("u1", 0.5);
  client->ReportBytesRead("u1", 4096);
  client->ReportTimeStamp("u2", 12.25);
  // The int64_t is spelled out so that the expected variant holds the same alternative as the
  // received value.
  expected.insert(expected.end(), {{"report_length", "u1", int64_t{1 << 20}},
                                   {"report_duration", "u1", 90.5},
                                   {"report_progress", "u1", 0.5},
                                   {"report_bytesRead", "u1", int64_t{4096}},
                                   {"report_timeStamp", "u2", 12.25}});
  Status error = client->ReportError("u1", "disk full");
  EXPECT_TRUE(error.ok()) << error.message();
  // The error report is written on the caller's task and may overtake the
  // report still waiting in the queue; the queued ones keep their order.
  FrontEndEvents calls = CallsUpToMarker(*client, front_end);
  FrontEndEvents::iterator error_call =
      std::find_if(calls.begin(), calls.end(),
                   [](const FrontEndEvent& c) { return c.method == "report_error"; });
  ASSERT_NE(error_call, calls.end());
  EXPECT_EQ(error_call->value, Value(std::string("disk full")));
  // Its place is not fixed, so it is taken out before the rest is compared in order.
  calls.erase(error_call);
  EXPECT_THAT(Reports(calls), ElementsAreArray(expected));

  // One connection; sequence ids count the calls from 1.
  FrontEndEvents all = front_end.Calls();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].service, "ReportService");
    EXPECT_EQ(all[i].connection, 1);
    // The list includes the error report and the marker: 30 statuses, 5 other reports, 1 error and
    // 1 marker make ids 1 to 37. Calls written by the sender and by the caller thus draw on one
    // counter.
    EXPECT_EQ(all[i].seqid, static_cast<int32_t>(i + 1));
  }
}

TEST_F(ReportClientTest, NothingIsSentForZeroProgressZeroBytesOrReportsOfUnknownKinds) {
  RecordingFrontEnd front_end;
  std::unique_ptr<ReportClient> client = ConnectedTo(front_end);

  // The filter sits in ReportProgress: the same zero put on the queue directly for "u3" below does
  // arrive.
  client->ReportProgress("u1", 0);
  // A count of 0 leaves no trace in the throttle: the next count goes out.
  client->ReportBytesRead("u2", 0);
  client->ReportBytesRead("u2", 10);
  // Reports put on the queue directly skip the filters but not the check of
  // their kind; an error queued so keeps its place among the others.
  client->Put({"report.event.progress", "u3", 0.0});
  // An error has to carry text and a status a DownloaderStatus, so these two are dropped for the
  // type of their value. The next is dropped for its capitals, since kinds are matched exactly.
  client->Put({"report.event.error", "u3", int64_t{3}});
  client->Put({"report.event.status", "u3", int64_t{3}});
  client->Put({"Report.Event.Length", "u3", int64_t{3}});
  client->Put({"report.event.length", "u3", int64_t{3}});
  client->Put({"report.event.error", "u3", std::string("disk full")});

  EXPECT_THAT(
      Reports(CallsUpToMarker(*client, front_end)),
      ElementsAreArray(std::vector<Seen>{{"report_bytesRead", "u2", int64_t{10}},
                                         {"report_progress", "u3", 0.0},
                                         {"report_length", "u3", int64_t{3}},
                                         {"report_error", "u3", std::string("disk full")}}));
}

TEST_F(ReportClientTest, BytesReadAndTimeStampsOfOneRecordShareAThrottle) {
  RecordingFrontEnd front_end;
  {
    // A throttle no test outlasts: what is dropped is dropped for sure.
    Timings long_throttle;
    // Set before the client is made, so that the first report already falls under it.
    long_throttle.report_throttle = 1h;
    SetTimings(long_throttle);
    std::unique_ptr<ReportClient> client = ConnectedTo(front_end);
    // The first count for "u1" goes out and opens the span, so the count 2 and the time stamp 3
    // are dropped. For "u3" the time stamp comes first and the count 6 is the one dropped.
    client->ReportBytesRead("u1", 1);
    client->ReportBytesRead("u1", 2);
    client->ReportTimeStamp("u1", 3);
    client->ReportBytesRead("u2", 4);  // another record has a span of its own
    client->ReportTimeStamp("u3", 5);
    client->ReportBytesRead("u3", 6);
    // Other kinds are never throttled.
    client->ReportProgress("u1", 0.5);
    client->ReportLength("u1", 7);
    EXPECT_THAT(Reports(CallsUpToMarker(*client, front_end, "marker 1")),
                ElementsAreArray(std::vector<Seen>{{"report_bytesRead", "u1", int64_t{1}},
                                                   {"report_bytesRead", "u2", int64_t{4}},
                                                   {"report_timeStamp", "u3", 5.0},
                                                   {"report_progress", "u1", 0.5},
                                                   {"report_length", "u1", int64_t{7}}}));
  }
  // A new front end starts with no recorded calls, so the reports of the first half cannot mix in.
  RecordingFrontEnd second;
  {
    // Once the span has passed, the next report goes out.
    Timings short_throttle;
    short_throttle.report_throttle = 50ms;
    SetTimings(short_throttle);
    std::unique_ptr<ReportClient> client = ConnectedTo(second);
    client->ReportBytesRead("u1", 1);
    // Twice the span of 50 ms. The time stamp that follows shares the span of the count before it,
    // so it would be dropped without this wait.
    std::this_thread::sleep_for(100ms);
    client->ReportTimeStamp("u1", 2);
    EXPECT_THAT(Reports(CallsUpToMarker(*client, second)),
                ElementsAreArray(std::vector<Seen>{{"report_bytesRead", "u1", int64_t{1}},
                                                   {"report_timeStamp", "u1", 2.0}}));
  }
}

TEST_F(ReportClientTest, AMissingServerCostsOneShortAttemptAndHoldsNoReport) {
  // Kept for the whole test, because the second case connects to its address.
  testing::UnansweringAddress unanswering;
  ASSERT_TRUE(unanswering.ready());
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"nobody listening", testing::RefusingAddress()},
      {"connection attempts unanswered", unanswering.address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, so that the background calls can hold the client themselves while they run.
    auto client = std::make_shared<ReportClient>("127.0.0.1", PortOf(c.address));
    ::testing::internal::CaptureStderr();
    BackgroundCall open([client] { return client->Open(); });
    // Allows one attempt of full length plus slack. A second full attempt has no guaranteed room,
    // and an Open that hangs fails the test instead of stopping it.
    ASSERT_TRUE(open.DoneWithin(kReportConnectTimeout + 5s));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(open.Get());
    EXPECT_THAT(log, HasSubstr("Failed to open report client of streamer"));

    // Reports are taken and lost, each at once: no attempt per report.
    BackgroundCall reports([client] {
      for (int i = 0; i < 100; ++i) {
        client->ReportStatus("u1", DownloaderStatus::DOWNLOADING);
        // A new uuid each time keeps the throttle out of play, and i + 1 avoids the count of 0
        // that is filtered out.
        client->ReportBytesRead("u" + std::to_string(i), i + 1);
        client->ReportProgress("u1", 0.5);
      }
      return client->ReportError("u1", "lost");
    });
    // 300 queued reports and one error must fit into half a connect timeout, so a single further
    // attempt that ran its full time would already be too long.
    ASSERT_TRUE(reports.DoneWithin(kReportConnectTimeout / 2));
    // The error report is written by the caller, so its failure can be returned.
    EXPECT_FALSE(reports.Get().ok());
    // The lambda is mutable so that it can reset its own pointer, and releasing the client has the
    // same short limit as reporting.
    BackgroundCall closed([client = std::move(client)]() mutable {
      client.reset();
      return true;
    });
    EXPECT_TRUE(closed.DoneWithin(kReportConnectTimeout / 2));
  }
}

TEST_F(ReportClientTest, AConnectionTheServerClosedIsConnectedAgainForTheNextReport) {
  auto server = std::make_unique<RecordingFrontEnd>();
  std::unique_ptr<ReportClient> client = ConnectedTo(*server);
  // Read while the first server still exists; its successors must listen on the same port for the
  // client to find them.
  const int port = server->port();
  client->ReportStatus("u1", DownloaderStatus::DOWNLOADING);
  // Without this wait the server could stop before the report had arrived.
  ASSERT_TRUE(server->WaitForCalls("report_status", 1));

  // The server goes and comes back on the same port, twice: the sender, then
  // an error report, finds the connection closed. Neither report is lost.
  server->Stop();
  // The new server is built before the assignment destroys the old one, so Stop has to come first
  // to free the port.
  server = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(server->listening());
  client->ReportStatus("u1", DownloaderStatus::FINISHED);
  // The new server counts from zero, so one call here is the FINISHED report and not the earlier
  // one.
  ASSERT_TRUE(server->WaitForCalls("report_status", 1));

  server->Stop();
  server = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(server->listening());
  // Written on this task, so the caller itself has to find the closed connection and open it
  // again.
  Status error = client->ReportError("u2", "after the status");
  EXPECT_TRUE(error.ok()) << error.message();
  ASSERT_TRUE(server->WaitForCalls("report_error", 1));
  // One entry shows that the status already delivered to the second server was not sent again.
  EXPECT_THAT(
      Reports(server->Calls()),
      ElementsAreArray(std::vector<Seen>{{"report_error", "u2", std::string("after the status")}}));
  EXPECT_TRUE(client->IsOpen());
}

TEST_F(ReportClientTest, ErrorReportsAreWrittenInTurnWithTheSender) {
  RecordingFrontEnd front_end;
  std::unique_ptr<ReportClient> client = ConnectedTo(front_end);
  // Long enough to take several writes, so interleaved bytes would garble
  // the stream and end the connection.
  const std::string text(256 * 1024, 'e');
  // Three tasks send 100 statuses each, 300 in all; two tasks send a tenth of that in errors, 10
  // each and 20 in all.
  constexpr int kPerTask = 100;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the tasks run. The references stay
    // good because the tasks are joined before the test ends.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) {
        client->ReportStatus("s" + std::to_string(t), DownloaderStatus::DOWNLOADING);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask / 10; ++i) client->ReportError("e" + std::to_string(t), text);
    });
  }
  // Joined before the marker is sent, so every status is queued ahead of it.
  for (std::thread& task : tasks) task.join();

  FrontEndEvents calls = CallsUpToMarker(*client, front_end);
  EXPECT_EQ(testing::CountCalls(calls, "report_status"), 3u * kPerTask);
  EXPECT_EQ(testing::CountCalls(calls, "report_error"), 2u * kPerTask / 10);
  for (const FrontEndEvent& call : calls) {
    // A garbled stream would end the connection, and later calls would then arrive on another one.
    EXPECT_EQ(call.connection, 1);
    if (call.method == "report_error") {
      EXPECT_EQ(call.value, Value(text));
    }
  }
}

}  // namespace
}  // namespace strandway
