// Front ends registering with the real engine and receiving its pushes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <thrift/protocol/TProtocol.h>

#include <filesystem>
#include <memory>
#include <string>

#include "strandway_types.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/stalled_front_end.h"
#include "support/test_records.h"
#include "support/thrift_bytes.h"
#include "support/unanswering_address.h"

namespace strandway::testing {
namespace {

using namespace std::chrono_literals;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TProtocol;
using ::testing::HasSubstr;
using testing::TestConfig;

// The service name before the colon selects which of the engine's services handles the call. A
// one-way call gets no reply, so these tests judge its effect by the pushes, the log and the state
// of the connection.
std::string AddressCall(const std::string& method, const std::string& addr) {
  return MessageBytes("ControlService:" + method, T_ONEWAY, 1, StringArgument(addr));
}

std::string Regist(const std::string& addr) { return AddressCall("regist_client", addr); }
std::string Unregist(const std::string& addr) { return AddressCall("unregist_client", addr); }
std::string QueryConfig() { return MessageBytes("ConfigService:query_config", T_ONEWAY, 1); }
std::string UpdateConfig(const rpc::Configuration& config) {
  return MessageBytes("ConfigService:update_config", T_ONEWAY, 1, ConfigurationArgument(config));
}

// The configuration the engine starts with when it has no file.
rpc::Configuration EngineDefaults() { return TestConfig(""); }

class EngineClientsTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run against an engine that is not
  // ready.
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitUntilServing());
    // The configuration is loaded, so that queries have something to push.
    ASSERT_TRUE(engine_.WaitForStdout("error: config file not exists!\n"));
  }

  // Must stay declared before engine_. Members are built in order and destroyed in reverse, so the
  // folder exists when the engine starts in it and is removed after the engine object is gone.
  ScratchDir dir_;
  EngineProcess engine_{dir_.path()};
};

TEST_F(EngineClientsTest, AFailedRegistrationIsLoggedAndEndsTheControlConnection) {
  UnansweringAddress unanswering;
  ASSERT_TRUE(unanswering.ready());
  struct Case {
    const char* name;
    std::string addr;
  };
  const Case cases[] = {
      {"nobody listening", RefusingAddress()},
      // Connecting gives up after a few seconds instead of holding the
      // connection's task.
      {"connection attempts unanswered", unanswering.address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, because the failed registration is expected to end it.
    RawConnection control(kEnginePort);
    ASSERT_TRUE(control.connected());
    ASSERT_TRUE(control.Send(Regist(c.addr)));
    RawConnection::Received received = control.ReadUntilClosed();
    EXPECT_TRUE(received.closed);
    // The connection must close without a single byte: a one-way call has no way to return the
    // failure, so the close is the only signal the caller gets.
    EXPECT_EQ(received.bytes, "");
    EXPECT_TRUE(engine_.WaitForStderr("Regist client invoked:  " + c.addr));
  }
  EXPECT_THAT(engine_.Stderr(), HasSubstr("Connect to client failed with error:"));

  // The engine goes on serving registrations.
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  RawConnection control(kEnginePort);
  // Both calls travel in one send on one connection, so the registration is handled before the
  // query that should produce the push.
  ASSERT_TRUE(control.Send(Regist(front_end.address()) + QueryConfig()));
  EXPECT_TRUE(front_end.WaitForCalls("media_config_info", 1));
}

TEST_F(EngineClientsTest, RegisteringTwiceStillGivesOnePushPerQuery) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  RawConnection control(kEnginePort);
  // The unregistration at the end makes the engine drop its connections. Without it the wait below
  // would have no disconnect to see and the count of pushes would not be final.
  ASSERT_TRUE(control.Send(Regist(front_end.address()) + Regist(front_end.address()) +
                           QueryConfig() + Unregist(front_end.address())));

  // Once both connections have ended, everything pushed has been recorded.
  ASSERT_TRUE(front_end.WaitUntilAllDisconnected(2, 20s));
  FrontEndEvents calls = front_end.Calls();
  // Two registrations and one query must give one push, not two. The assertion is fatal because
  // calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "media_config_info");
  EXPECT_EQ(calls[0].seqid, 1);
  EXPECT_EQ(calls[0].config, EngineDefaults());
  EXPECT_TRUE(engine_.WaitForStderr("Unregist client invoked:  " + front_end.address()));
}

TEST_F(EngineClientsTest, AFrontEndThatLeftDoesNotKeepPushesFromTheOtherAndIsReachedWhenBack) {
  auto leaving = std::make_unique<RecordingFrontEnd>();
  RecordingFrontEnd staying;
  ASSERT_TRUE(leaving->listening());
  ASSERT_TRUE(staying.listening());
  const int port = leaving->port();
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(Regist(leaving->address()) + Regist(staying.address()) + QueryConfig()));
  ASSERT_TRUE(leaving->WaitForCalls("media_config_info", 1));
  ASSERT_TRUE(staying.WaitForCalls("media_config_info", 1));
  // Stopping before the replacement is built matters: make_unique constructs the new front end on
  // the same port before the assignment destroys the old object.
  leaving->Stop();

  // The first query already gave the staying front end one push, so the three queries here raise
  // its total to 2, 3 and 4. Waiting after each one proves that every single query gets through
  // while the other address is down.
  for (size_t pushes = 2; pushes <= 4; ++pushes) {
    ASSERT_TRUE(control.Send(QueryConfig()));
    ASSERT_TRUE(staying.WaitForCalls("media_config_info", pushes));
  }

  leaving = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(leaving->listening());
  // No new registration is sent, so a push to the returned front end shows that the engine kept
  // its address and connected again. The new recorder starts from zero and expects 1, while the
  // staying one reaches 5.
  ASSERT_TRUE(control.Send(QueryConfig()));
  EXPECT_TRUE(leaving->WaitForCalls("media_config_info", 1));
  EXPECT_TRUE(staying.WaitForCalls("media_config_info", 5));
  EXPECT_TRUE(engine_.WaitForStderr("MixedClient reopen"));
}

TEST_F(EngineClientsTest, AFrontEndKilledIsDroppedAfterAFewFailuresNotReconnectedAtEveryPush) {
  auto killed = std::make_unique<RecordingFrontEnd>();
  RecordingFrontEnd staying;
  ASSERT_TRUE(killed->listening());
  ASSERT_TRUE(staying.listening());
  const int port = killed->port();
  const std::string address = killed->address();
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(Regist(address) + Regist(staying.address()) + QueryConfig()));
  ASSERT_TRUE(killed->WaitForCalls("media_config_info", 1));
  ASSERT_TRUE(staying.WaitForCalls("media_config_info", 1));
  // Its server gone, as when the process is killed.
  killed->Stop();

  // Pushes one at a time, as they come to a front end left registered, until
  // it is dropped: a sender that falls behind writes the pushes waiting for
  // it in one write, which fails once for them all, so how many pushes make
  // the failures that drop it depends on the machine's pace (bounded).
  const std::string dropped = "Front end " + address + " dropped: ";
  constexpr size_t kMostPushes = 300;
  size_t pushes = 1;
  while (pushes < kMostPushes && engine_.Stderr().find(dropped) == std::string::npos) {
    ASSERT_TRUE(control.Send(QueryConfig()));
    ASSERT_TRUE(staying.WaitForCalls("media_config_info", ++pushes));
  }
  EXPECT_TRUE(engine_.WaitForStderr(dropped));
  const std::string log = engine_.Stderr();
  size_t reopens = 0;
  for (size_t at = log.find("MixedClient reopen"); at != std::string::npos;
       at = log.find("MixedClient reopen", at + 1)) {
    ++reopens;
  }
  EXPECT_LE(reopens, 5u) << "reconnected at every push";

  // Back on its port, it hears only what is pushed once it registers again.
  killed = std::make_unique<RecordingFrontEnd>(port);
  ASSERT_TRUE(killed->listening());
  ASSERT_TRUE(control.Send(QueryConfig()));
  ASSERT_TRUE(staying.WaitForCalls("media_config_info", pushes + 1));
  ASSERT_TRUE(control.Send(Regist(address) + QueryConfig() + Unregist(address)));
  ASSERT_TRUE(killed->WaitUntilAllDisconnected(1, 20s));
  EXPECT_EQ(CountCalls(killed->Events(), "media_config_info"), 1u);
}

TEST_F(EngineClientsTest, StoppingTheEngineClosesEveryFrontEndConnection) {
  RecordingFrontEnd first;
  RecordingFrontEnd second;
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(Regist(first.address()) + Regist(second.address()) + QueryConfig()));
  ASSERT_TRUE(first.WaitForCalls("media_config_info", 1));
  ASSERT_TRUE(second.WaitForCalls("media_config_info", 1));

  engine_.Signal(SIGINT);
  // Exit code 0 means the engine handled the signal and shut down by itself instead of being
  // killed by it.
  EXPECT_EQ(engine_.WaitForExit(), 0);
  EXPECT_TRUE(first.WaitUntilAllDisconnected());
  EXPECT_TRUE(second.WaitUntilAllDisconnected());
  // Nothing was pushed on the way out.
  EXPECT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(second.Calls().size(), 1u);
}

TEST_F(EngineClientsTest, AnUpdateWithoutConfigurationIsIgnored) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(Regist(front_end.address()) +
                           MessageBytes("ConfigService:update_config", T_ONEWAY, 1) +
                           QueryConfig() + Unregist(front_end.address())));

  ASSERT_TRUE(front_end.WaitUntilAllDisconnected(1, 20s));
  FrontEndEvents calls = front_end.Calls();
  // An accepted update would be pushed too and make this 2.
  ASSERT_EQ(calls.size(), 1u) << "only the query is answered";
  EXPECT_EQ(calls[0].config, EngineDefaults());
  // Shows that the call reached its handler, so the missing push is not due to a lost message.
  EXPECT_THAT(engine_.Stderr(), HasSubstr("Update Configuration invoked: "));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/strandway_config.json"));
}

TEST_F(EngineClientsTest, AFrontEndThatNeverReadsDoesNotKeepPushesFromTheOther) {
  StalledFrontEnd stalled;
  RecordingFrontEnd reading;
  ASSERT_TRUE(stalled.listening());
  ASSERT_TRUE(reading.listening());
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(Regist(stalled.address()) + Regist(reading.address())));

  // A configuration far larger than what the stalled connection holds: the
  // engine cannot write it there and gives that connection up after its
  // write time-out. The small one after it goes to a new connection.
  rpc::Configuration big = EngineDefaults();
  big.__set_movie_path(std::string(3500 * 1024, 'm'));
  big.__set_output_format(std::string(3500 * 1024, 'f'));
  rpc::Configuration small = EngineDefaults();
  small.__set_max_downloads(2);
  constexpr size_t kQueries = 20;
  std::string calls = UpdateConfig(big) + UpdateConfig(small);
  for (size_t i = 0; i < kQueries; ++i) calls += QueryConfig();
  ASSERT_TRUE(control.Send(calls));

  ASSERT_TRUE(reading.WaitForCalls("media_config_info", kQueries + 2, 60s))
      << CountCalls(reading.Events(), "media_config_info") << " pushes arrived";
  FrontEndEvents received = reading.Calls();
  ASSERT_EQ(received.size(), kQueries + 2);
  EXPECT_EQ(received[0].config.movie_path.size(), big.movie_path.size());
  for (size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i].config.max_downloads, 2);
  // After its write time-out, however slow the machine, a push finds the
  // stalled front end on a new connection. The pushes queued for it may all
  // have failed in the one write that timed out: later ones are sent until
  // it is connected again.
  bool reconnected = false;
  for (int push = 0; push < 60 && !reconnected; ++push) {
    reconnected = stalled.WaitForAccepted(2, 1s);
    if (!reconnected) {
      ASSERT_TRUE(control.Send(QueryConfig()));
    }
  }
  EXPECT_TRUE(reconnected) << "the stalled front end was not reconnected";
  EXPECT_TRUE(engine_.Running());
}

}  // namespace
}  // namespace strandway::testing
