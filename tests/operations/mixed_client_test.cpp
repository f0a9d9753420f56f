/*
 * Drives the client that pushes records and progress reports to a front end over one connection
 * shared by two services. Two kinds of front end sit at the other end: one decodes and records the
 * calls it receives, the other leaves the bytes unread until it is drained. Calls are one-way, so
 * a successful return says nothing about arrival, and the tests wait for the front end before they
 * look at what it got. A failed write closes the connection and Open() connects again, whereas
 * after Close() the client stays closed.
 */
#include "operations/mixed_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ReportService.h"
#include "ViewService.h"
#include "models/media.h"
#include "support/background_call.h"
#include "support/recording_front_end.h"
#include "support/stalled_front_end.h"
#include "support/test_records.h"
#include "support/unanswering_address.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using testing::BackgroundCall;
using testing::FrontEndEvent;
using testing::FrontEndEvents;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingFrontEnd;
using testing::StalledFrontEnd;
using testing::TestConfig;
using testing::TestItem;
using testing::TestList;

// Records the dial error as a test failure and returns null, because a helper with a return value
// cannot use ASSERT. Callers must check the pointer before using it.
std::shared_ptr<MixedClient> DialOrNull(
    const std::string& addr, std::chrono::milliseconds write_timeout = kPushWriteTimeout) {
  auto dialed = MixedClient::Dial(addr, kClientConnectTimeout, write_timeout);
  EXPECT_TRUE(dialed.ok()) << dialed.status().message();
  if (!dialed.ok()) return nullptr;
  return std::move(dialed).value();
}

TEST(MixedClientTest, EachServiceCountsItsOwnCallsFromOneOnTheSharedConnection) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  auto client = DialOrNull(front_end.address());
  ASSERT_TRUE(client);

  // Interleaved, so that one counter shared by both services would show.
  EXPECT_TRUE(client->MediaConfigInfo(TestConfig("a")).ok());
  EXPECT_TRUE(client->ReportProgress("u", 0.5).ok());
  EXPECT_TRUE(client->ReportProgress("u", 0.6).ok());
  EXPECT_TRUE(client->MediaConfigInfo(TestConfig("b")).ok());
  EXPECT_TRUE(client->MediaConfigInfo(TestConfig("c")).ok());
  EXPECT_TRUE(client->ReportProgress("u", 0.7).ok());

  // Waits for all six calls, as the pushes return once written and the front end may still be
  // reading.
  ASSERT_TRUE(front_end.WaitFor([](const FrontEndEvents& events) {
    return testing::CountCalls(events, "media_config_info") +
               testing::CountCalls(events, "report_progress") ==
           6;
  }));
  std::vector<std::pair<std::string, int32_t>> got;
  for (const FrontEndEvent& call : front_end.Calls()) {
    got.emplace_back(call.service, call.seqid);
    EXPECT_EQ(call.connection, 1);
  }
  // The third call overall is the second report, so it carries number 2; a counter shared by both
  // services would have given it 3. The order also shows that the connection keeps the calls in
  // the order sent.
  std::vector<std::pair<std::string, int32_t>> want = {
      {"ViewService", 1}, {"ReportService", 1}, {"ReportService", 2},
      {"ViewService", 2}, {"ViewService", 3},   {"ReportService", 3},
  };
  EXPECT_EQ(got, want);
}

TEST(MixedClientTest, EveryOperationArrivesAsItsCallWithItsArguments) {
  using Value = decltype(FrontEndEvent::value);
  // Pairs the wire name of a call with the code that sends it and the checks on what arrived.
  struct Case {
    const char* method;
    std::function<Status(MixedClient&)> send;
    std::function<void(const FrontEndEvent&)> check;
  };
  // Builds the check for a report, which carries a uuid and one value. The inner lambda copies
  // both, as it runs long after this call has returned. The values below are chosen to show
  // narrowing: 1 << 40 does not fit in 32 bits, and -3 must keep its sign.
  auto report = [](const char* uuid, Value value) {
    return [uuid, value](const FrontEndEvent& call) {
      EXPECT_EQ(call.service, "ReportService");
      EXPECT_EQ(call.uuid, uuid);
      EXPECT_EQ(call.value, value);
    };
  };
  const std::vector<Case> cases = {
      {"media_list_info",
       [](MixedClient& c) {
         return c.MediaListInfo({TestList("l1"), TestList("l2")});
       },
       [](const FrontEndEvent& call) {
         EXPECT_EQ(call.service, "ViewService");
         ASSERT_EQ(call.lists.size(), 2u);
         EXPECT_EQ(call.lists[1].meta.uuid, "l2");
       }},
      {"media_item_info", [](MixedClient& c) { return c.MediaItemInfo({TestItem("i1")}); },
       [](const FrontEndEvent& call) {
         EXPECT_EQ(call.service, "ViewService");
         ASSERT_EQ(call.items.size(), 1u);
         EXPECT_EQ(call.items[0].meta.uuid, "i1");
       }},
      {"media_config_info", [](MixedClient& c) { return c.MediaConfigInfo(TestConfig("/m", 7)); },
       [](const FrontEndEvent& call) {
         EXPECT_EQ(call.service, "ViewService");
         EXPECT_EQ(call.config.movie_path, "/m");
         EXPECT_EQ(call.config.max_downloads, 7);
       }},
      {"report_status",
       [](MixedClient& c) { return c.ReportStatus("s", DownloaderStatus::FINISHED); },
       report("s", DownloaderStatus::FINISHED)},
      {"report_progress", [](MixedClient& c) { return c.ReportProgress("p", 0.25); },
       report("p", 0.25)},
      {"report_length", [](MixedClient& c) { return c.ReportLength("l", int64_t{1} << 40); },
       report("l", int64_t{1} << 40)},
      {"report_duration", [](MixedClient& c) { return c.ReportDuration("d", 61.5); },
       report("d", 61.5)},
      {"report_bytesRead", [](MixedClient& c) { return c.ReportBytesRead("b", -3); },
       report("b", int64_t{-3})},
      {"report_timeStamp", [](MixedClient& c) { return c.ReportTimeStamp("t", 12.75); },
       report("t", 12.75)},
      {"report_error", [](MixedClient& c) { return c.ReportError("e", "disk full"); },
       report("e", std::string("disk full"))},
  };

  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  auto client = DialOrNull(front_end.address());
  ASSERT_TRUE(client);
  for (const Case& c : cases) EXPECT_TRUE(c.send(*client).ok()) << c.method;
  // The recorded events are filtered by kind, so that those which are not calls do not end the
  // wait too early.
  ASSERT_TRUE(front_end.WaitFor([&](const FrontEndEvents& events) {
    size_t calls = 0;
    for (const FrontEndEvent& e : events) calls += e.kind == FrontEndEvent::Kind::kCall;
    return calls == cases.size();
  }));
  FrontEndEvents calls = front_end.Calls();
  // Has to stop the test on a mismatch, because the loop below indexes both vectors with the same
  // i.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(calls[i].method, cases[i].method);
    cases[i].check(calls[i]);
  }
}

TEST(MixedClientTest, CallsAreVersionedOneWayMessagesAndAllArriveBeforeTheClose) {
  StalledFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  auto client = DialOrNull(front_end.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->MediaConfigInfo(TestConfig("/movies")).ok());
  ASSERT_TRUE(client->ReportError("u", "gone").ok());
  // Closed before the front end has read a byte. What was already written must still be delivered,
  // followed by the end of the connection.
  client->Close();

  StalledFrontEnd::Drained drained = front_end.Drain(0);
  EXPECT_TRUE(drained.closed);
  // Guards the two index accesses that follow.
  ASSERT_GE(drained.bytes.size(), 2u);
  // A strict binary message starts with a 32-bit word, high byte first: 0x80010000 combined with
  // the message type. One-way is type 4, so the bytes are 80 01 00 04. The older form starts with
  // the length of the name, whose top bit is clear.
  EXPECT_EQ(static_cast<unsigned char>(drained.bytes[0]), 0x80);  // version 1 in the header
  EXPECT_EQ(static_cast<unsigned char>(drained.bytes[1]), 0x01);

  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(drained.bytes.data()),
                static_cast<uint32_t>(drained.bytes.size()));
  // The two zeros set no limit on string and container sizes. Strict reading makes the protocol
  // reject a message without the version word.
  apache::thrift::protocol::TBinaryProtocol in(buffer, 0, 0, /*strict_read=*/true,
                                               /*strict_write=*/true);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid = 0;

  in.readMessageBegin(name, type, seqid);
  // Both services share the connection, so the name carries the service before the colon, which is
  // how a multiplexed receiver finds the right one.
  EXPECT_EQ(name, "ViewService:media_config_info");
  EXPECT_EQ(type, apache::thrift::protocol::T_ONEWAY);
  EXPECT_EQ(seqid, 1);
  rpc::ViewService_media_config_info_args config_args;
  config_args.read(&in);
  in.readMessageEnd();
  EXPECT_EQ(config_args.config.movie_path, "/movies");

  in.readMessageBegin(name, type, seqid);
  EXPECT_EQ(name, "ReportService:report_error");
  EXPECT_EQ(type, apache::thrift::protocol::T_ONEWAY);
  // Second message on the wire, yet number 1 again, being the first of its service.
  EXPECT_EQ(seqid, 1);
  rpc::ReportService_report_error_args error_args;
  error_args.read(&in);
  in.readMessageEnd();
  EXPECT_EQ(error_args.error, "gone");
  // No bytes may be left over: the two calls are everything that was written.
  EXPECT_EQ(buffer->available_read(), 0u);
}

TEST(MixedClientTest, RecordsLackingMetaOrSettingsAreRefusedAndNothingIsWritten) {
  rpc::MediaItem no_settings = TestItem("a");
  // Clearing the __isset flag makes the field count as absent, although its value is still in the
  // struct.
  no_settings.__isset.settings = false;
  rpc::MediaItem no_meta = TestItem("b");
  no_meta.__isset.meta = false;
  rpc::MediaList list_no_settings = TestList("c");
  list_no_settings.__isset.settings = false;
  rpc::MediaList list_no_meta = TestList("d");
  list_no_meta.__isset.meta = false;
  struct Case {
    const char* name;
    std::function<Status(MixedClient&)> send;
    const char* error;
  };
  const Case cases[] = {
      {"item without settings", [&](MixedClient& c) { return c.MediaItemInfo({no_settings}); },
       "MediaItem error writing struct: settings (11) is absent"},
      {"item without meta, after a good one",
       [&](MixedClient& c) {
         // The good record comes first, so the refusal happens when part of the call may already
         // have been encoded. None of that part may reach the connection, or the front end would
         // read a broken message.
         return c.MediaItemInfo({TestItem("ok"), no_meta});
       },
       "MediaItem error writing struct: meta (1) is absent"},
      {"list without settings", [&](MixedClient& c) { return c.MediaListInfo({list_no_settings}); },
       "MediaList error writing struct: settings (4) is absent"},
      {"list without meta", [&](MixedClient& c) { return c.MediaListInfo({list_no_meta}); },
       "MediaList error writing struct: meta (1) is absent"},
  };

  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  auto client = DialOrNull(front_end.address());
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status refused = c.send(*client);
    EXPECT_FALSE(refused.ok());
    EXPECT_THAT(refused.message(), HasSubstr(c.error));
    // A refused record is an error of the call, not of the connection, so unlike a failed write it
    // must leave the client open.
    EXPECT_TRUE(client->IsOpen());
  }
  // The connection is still clean: the next call is the first to arrive.
  ASSERT_TRUE(client->MediaConfigInfo(TestConfig("after")).ok());
  ASSERT_TRUE(front_end.WaitForCalls("media_config_info", 1));
  FrontEndEvents calls = front_end.Calls();
  // Exactly one call arrived, so none of the four refused ones left a trace ahead of it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].config.movie_path, "after");
}

// A batch's calls arrive whole and in order, with their own sequence
// numbers; a call refused within it leaves the others in, and on a closed
// connection each call fails by itself.
TEST(MixedClientTest, ABatchArrivesAsItsCallsInOrder) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  auto client = DialOrNull(front_end.address());
  ASSERT_TRUE(client);
  rpc::MediaItem no_settings = TestItem("refused");
  no_settings.__isset.settings = false;

  // Declared outside so the result of the refused call can be examined after the batch, whose own
  // status stays successful in spite of it.
  Status refused;
  Status batch = client->Batch([&] {
    EXPECT_TRUE(client->MediaConfigInfo(TestConfig("a")).ok());
    EXPECT_TRUE(client->ReportProgress("u", 0.5).ok());
    refused = client->MediaItemInfo({no_settings});
    EXPECT_TRUE(client->ReportStatus("u", DownloaderStatus::PAUSE).ok());
    EXPECT_TRUE(client->MediaConfigInfo(TestConfig("b")).ok());
  });
  EXPECT_TRUE(batch.ok()) << batch.message();
  EXPECT_FALSE(refused.ok());
  // An empty batch has nothing to send and succeeds.
  EXPECT_TRUE(client->Batch([] {}).ok());
  // The second config call is the last one sent, and calls arrive in order, so once it is there
  // the earlier ones are too.
  ASSERT_TRUE(front_end.WaitForCalls("media_config_info", 2));
  std::vector<std::tuple<std::string, std::string, int32_t>> got;
  for (const FrontEndEvent& call : front_end.Calls()) {
    got.emplace_back(call.service, call.method, call.seqid);
  }
  // The refused item call uses up no number: the second config call is ViewService 2, not 3. A gap
  // here would mean that the counter moves before the record has been checked.
  const std::vector<std::tuple<std::string, std::string, int32_t>> want = {
      {"ViewService", "media_config_info", 1},
      {"ReportService", "report_progress", 1},
      {"ReportService", "report_status", 2},
      {"ViewService", "media_config_info", 2},
  };
  EXPECT_EQ(got, want);

  client->Close();
  Status closed;
  // The batch itself succeeds even now; the failure shows in the status of the call made inside
  // it.
  EXPECT_TRUE(client->Batch([&] { closed = client->ReportProgress("u", 0.9); }).ok());
  EXPECT_FALSE(closed.ok());
}

TEST(MixedClientTest, AWriteThatTimesOutClosesTheConnectionAndOpenConnectsAgain) {
  StalledFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  std::shared_ptr<MixedClient> client = DialOrNull(front_end.address(), 200ms);
  ASSERT_TRUE(client);

  // Far more than the connection's buffers hold while nobody reads.
  const std::string huge(8 << 20, 'x');
  // Runs in the background so that a push that hangs fails the test instead of blocking it. Client
  // and string are captured by value, because the call may still be running when a failed
  // assertion leaves the test. The 20 seconds are only a generous bound; the write timeout is 200
  // ms.
  BackgroundCall push([client, huge] { return client->MediaConfigInfo(TestConfig(huge)); });
  ASSERT_TRUE(push.DoneWithin(20s)) << "a push to a front end that does not read never ended";
  Status pushed = push.Get();
  EXPECT_FALSE(pushed.ok());
  EXPECT_FALSE(client->IsOpen());

  // The cut-off call is the last thing on that connection: then it ends.
  StalledFrontEnd::Drained first = front_end.Drain(0);
  EXPECT_TRUE(first.closed);
  // Fewer bytes than the 8 MiB string alone (8388608) means that the call was cut off in the
  // middle. The connection cannot be used after that, since the next call would be read as the
  // rest of this one.
  EXPECT_LT(first.bytes.size(), huge.size());

  ::testing::internal::CaptureStderr();
  // Open() returns no status, so success is read from the log line and from IsOpen().
  client->Open();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("MixedClient reopen"));
  EXPECT_TRUE(client->IsOpen());
  ASSERT_TRUE(front_end.WaitForAccepted(2));
  EXPECT_TRUE(client->MediaConfigInfo(TestConfig("small")).ok());
  client->Close();
  // Connections are numbered from 0 here, so 1 is the one made by Open(). It must start with a
  // whole call and hold nothing of the cut-off one.
  StalledFrontEnd::Drained second = front_end.Drain(1);
  EXPECT_TRUE(second.closed);
  EXPECT_THAT(second.bytes, HasSubstr("ViewService:media_config_info"));
  EXPECT_THAT(second.bytes, HasSubstr("small"));
}

TEST(MixedClientTest, AFrontEndThatWentAwayIsReachedAgainOnceItIsBack) {
  auto front_end = std::make_unique<RecordingFrontEnd>();
  ASSERT_TRUE(front_end->listening());
  // The client connects again to the address it was dialed with, so the second front end has to
  // listen on this same port.
  const int port = front_end->port();
  auto client = DialOrNull(front_end->address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->MediaConfigInfo(TestConfig("before")).ok());
  ASSERT_TRUE(front_end->WaitForCalls("media_config_info", 1));
  front_end->Stop();

  // The first write after the front end left may still be taken by the
  // system; a later one fails, and the connection is closed.
  bool failed = false;
  // Tries up to five pushes and stops at the first failure.
  for (int i = 0; i < 5 && !failed; ++i) failed = !client->MediaConfigInfo(TestConfig("lost")).ok();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(client->IsOpen());
  client->Open();
  EXPECT_FALSE(client->IsOpen()) << "nobody listens on the port";

  // The new front end is constructed before the assignment destroys the old one, so the port must
  // already have been given up by Stop().
  front_end = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(front_end->listening());
  ::testing::internal::CaptureStderr();
  client->Open();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("MixedClient reopen"));
  ASSERT_TRUE(client->IsOpen());
  ASSERT_TRUE(client->MediaConfigInfo(TestConfig("after")).ok());
  ASSERT_TRUE(front_end->WaitForCalls("media_config_info", 1));
  // The first call seen is the one sent after the reconnect: pushes lost while the front end was
  // away are not sent again.
  EXPECT_EQ(front_end->Calls()[0].config.movie_path, "after");
}

TEST(MixedClientTest, CloseEndsTheConnectionForGood) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  auto client = DialOrNull(front_end.address());
  ASSERT_TRUE(client);
  client->Close();
  // A second Close() must do no harm.
  client->Close();
  EXPECT_FALSE(client->IsOpen());
  EXPECT_TRUE(front_end.WaitUntilAllDisconnected());

  ::testing::internal::CaptureStderr();
  // The front end is still listening, so a connection attempt would succeed. That the client stays
  // closed is therefore due to Close(), in contrast to a connection lost through a failed write.
  client->Open();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("MixedClient reopen")));
  EXPECT_FALSE(client->IsOpen());
  EXPECT_FALSE(client->MediaConfigInfo(TestConfig("x")).ok());
  EXPECT_TRUE(front_end.Calls().empty());
}

TEST(MixedClientTest, DialFailsOnBadOrUnreachableAddresses) {
  struct Case {
    const char* name;
    std::string addr;
  };
  // The first three addresses fail because of their text, 70000 being above the highest port
  // 65535; the last is well formed but refuses the connection.
  const Case cases[] = {
      {"no port", "127.0.0.1"},
      {"port not a number", "127.0.0.1:http"},
      {"port out of range", "127.0.0.1:70000"},
      {"nobody listening", testing::RefusingAddress()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = MixedClient::Dial(c.addr);
    EXPECT_FALSE(dialed.ok());
    EXPECT_FALSE(dialed.status().message().empty());
  }
}

TEST(MixedClientTest, ConnectingToAnAddressThatNeverAnswersGivesUp) {
  // Shared with the background call, so that the address stays occupied as long as the dial runs,
  // even if the assertion below ends the test first.
  auto unanswering = std::make_shared<testing::UnansweringAddress>();
  ASSERT_TRUE(unanswering->ready());
  BackgroundCall dial([unanswering] {
    // Hands back the status alone, as the test has no use for a client. Nothing answers or refuses
    // at this address, so the 300 ms connect timeout is what ends the attempt.
    return MixedClient::Dial(unanswering->address(), 300ms, kPushWriteTimeout).status();
  });
  ASSERT_TRUE(dial.DoneWithin(20s)) << "connecting never gave up";
  EXPECT_FALSE(dial.Get().ok());
}

}  // namespace
}  // namespace strandway
