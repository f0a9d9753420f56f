// What a peer of the engine's RPC port observes, over real TCP connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include <random>

#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;

// Each test gets an engine process of its own, started in a scratch folder. SetUp asserts that the
// engine serves before the test body runs, so an engine that fails to start is reported as such
// and not as a row of failed connections.
class EngineRpcTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests below need not check
  // again that the engine is up.
  void SetUp() override { ASSERT_TRUE(engine_.WaitUntilServing()); }

  // Asks for an unknown method on a fresh connection and checks the exact
  // answer: proof that the engine still serves.
  void ExpectServedOnFreshConnection() {
    // A connection of its own is needed because the answer is read until the engine closes, which
    // uses the connection up.
    RawConnection connection(kEnginePort);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send(MessageBytes("ConfigService:probe", T_CALL, 7)));
    auto answer = ParseExceptionAnswer(connection.ReadUntilClosed().bytes);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->message, "Unknown function probe");
  }

  // Must stay declared before engine_: members are built in order and destroyed in reverse, so the
  // folder's path is there when the engine is set up and the folder outlives the engine object.
  ScratchDir dir_;
  EngineProcess engine_{dir_.path()};
};

TEST_F(EngineRpcTest, UnknownMethodGetsExactVersionedAnswerThenClose) {
  for (bool versioned : {false, true}) {
    SCOPED_TRACE(versioned ? "versioned headers" : "unversioned headers");
    RawConnection connection(kEnginePort);
    ASSERT_TRUE(connection.connected());
    // A known one-way call first: the connection must stay open after it.
    ASSERT_TRUE(connection.Send(
        MessageBytes("ConfigService:query_config", T_ONEWAY, 1, WriteEmptyStruct, versioned)));
    // The sequence number 4242 differs from the 1 of the one-way call before it, so the check of
    // seqid below ties the answer to this call.
    ASSERT_TRUE(connection.Send(
        MessageBytes("ConfigService:no_such_method", T_CALL, 4242, WriteEmptyStruct, versioned)));

    RawConnection::Received received = connection.ReadUntilClosed();
    EXPECT_TRUE(received.closed);
    auto answer = ParseExceptionAnswer(received.bytes);
    ASSERT_TRUE(answer.has_value())
        << "no exception message in " << received.bytes.size() << " bytes";
    // Holds in both rounds: a call sent with unversioned headers is answered with a versioned
    // message too.
    EXPECT_TRUE(answer->versioned);
    EXPECT_EQ(answer->name, "no_such_method");
    EXPECT_EQ(answer->type, T_EXCEPTION);
    EXPECT_EQ(answer->seqid, 4242);
    EXPECT_EQ(answer->message, "Unknown function no_such_method");
    EXPECT_EQ(answer->exception_type, 1);  // unknown method
  }
  // A one-way call has no answer to look at, so the engine's log is what shows that query_config
  // was really carried out.
  EXPECT_TRUE(engine_.WaitForStderr("Query Configuration invoked"));
}

TEST_F(EngineRpcTest, BadRoutingClosesWithoutAnswer) {
  struct Case {
    const char* what;
    std::string name;
    TMessageType type;
  };
  // The method query_config is served when it comes as a one-way call to ConfigService, as the
  // test above relies on. Here the service part of the name or the message type is what rules the
  // call out.
  const Case cases[] = {
      {"unknown service", "NoSuchService:query_config", T_CALL},
      {"no colon", "query_config", T_CALL},
      {"empty service", ":query_config", T_ONEWAY},
      {"front-end service", "ViewService:media_config_info", T_ONEWAY},
      {"reply type", "ConfigService:query_config", T_REPLY},
      {"exception type", "ConfigService:query_config", T_EXCEPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(kEnginePort);
    ASSERT_TRUE(connection.Send(MessageBytes(c.name, c.type, 3)));
    // An unknown method of a known service earns an exception message, but bad routing must end in
    // a close with not one byte sent before it.
    RawConnection::Received received = connection.ReadUntilClosed();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
  }
  ExpectServedOnFreshConnection();
}

TEST_F(EngineRpcTest, UnreadableArgumentRecordClosesOnlyThatConnection) {
  // Opened before the bad call goes out, so that it is a connection the engine already has while
  // it closes the other one.
  RawConnection bystander(kEnginePort);
  ASSERT_TRUE(bystander.connected());

  RawConnection connection(kEnginePort);
  ASSERT_TRUE(
      connection.Send(MessageBytes("ConfigService:update_config", T_ONEWAY, 1, [](TProtocol& out) {
        out.writeStructBegin("args");
        // The field header of the configuration itself is well formed. The bad type sits one level
        // deeper, so the engine meets it while it reads the configuration record and not while it
        // looks for its arguments.
        out.writeFieldBegin("config", apache::thrift::protocol::T_STRUCT, 1);
        out.writeFieldBegin("bogus", static_cast<TType>(0x55), 1);  // no such wire type
        out.writeI64(1);
      })));
  RawConnection::Received received = connection.ReadUntilClosed();
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");

  // The other connection is untouched and still served.
  ASSERT_TRUE(bystander.Send(MessageBytes("ConfigService:probe", T_CALL, 9)));
  auto answer = ParseExceptionAnswer(bystander.ReadUntilClosed().bytes);
  ASSERT_TRUE(answer.has_value()) << engine_.Stderr();
  EXPECT_EQ(answer->seqid, 9);
}

// Gives the four bytes in network order, as the binary protocol has them: 0x80010001 becomes 80 01
// 00 01. Each cast keeps the low eight bits of the shifted value.
std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

TEST_F(EngineRpcTest, HostileBytesNeverCrashOrBalloonTheEngine) {
  // A peak does not fall again, so comparing two readings also catches a large block that was
  // allocated and freed between them.
  const long baseline = engine_.PeakResidentKiB();
  ASSERT_GT(baseline, 0);

  // Several inputs announce far more than they carry. The unversioned one starts with the name
  // length 0x7fffffff, which is 2147483647 bytes, and then brings 26. A versioned header starts
  // with a word whose upper half is 0x8001, followed by the name length.
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"HTTP request", "POST / HTTP/1.1\r\nHost: 127.0.0.1:52138\r\nContent-Length: 2\r\n\r\n{}"},
      {"unversioned name of 2 GiB", BigEndian32(0x7fffffff) + "ConfigService:query_config"},
      {"versioned name of 1 GB", BigEndian32(0x80010001) + BigEndian32(1000000000) + "x"},
      {"bad version", BigEndian32(0x80020001) + BigEndian32(4) + "abcd"},
      {"argument string of 1 GB", MessageBytes("DatabaseService:add_media_by_url", T_ONEWAY, 1,
                                               [](TProtocol& out) {
                                                 out.writeStructBegin("args");
                                                 out.writeFieldBegin(
                                                     "url", apache::thrift::protocol::T_STRING, 1);
                                                 // Written as a bare number because writeString would
                                                 // put down the true length of its text. The reader
                                                 // takes these four bytes as a string length of
                                                 // 1000000000 with nothing behind it.
                                                 out.writeI32(1000000000);
                                               })},
      {"negative string length", MessageBytes("DatabaseService:add_media_by_url", T_ONEWAY, 1,
                                              [](TProtocol& out) {
                                                out.writeStructBegin("args");
                                                out.writeFieldBegin(
                                                    "url", apache::thrift::protocol::T_STRING, 1);
                                                out.writeI32(-5);
                                              })},
      {"list of 2^31-1 strings",
       MessageBytes("DatabaseService:query_medias", T_ONEWAY, 1,
                    [](TProtocol& out) {
                      out.writeStructBegin("args");
                      out.writeFieldBegin("uuids", apache::thrift::protocol::T_LIST, 1);
                      // Only the list header is written. An engine that reserved room for the
                      // announced count would break the memory bound checked at the end.
                      out.writeListBegin(apache::thrift::protocol::T_STRING, 0x7fffffff);
                    })},
      {"status outside the enumeration",
       MessageBytes("DatabaseService:update_status", T_ONEWAY, 1,
                    [](TProtocol& out) {
                      // Unlike the inputs before it, this record is complete and well formed, down
                      // to its stop field; only the value 100 lies outside what the engine knows.
                      out.writeStructBegin("args");
                      out.writeFieldBegin("uuid", apache::thrift::protocol::T_STRING, 1);
                      out.writeString("0b7a3c1e-0000-4000-8000-000000000000");
                      out.writeFieldEnd();
                      out.writeFieldBegin("status", apache::thrift::protocol::T_I32, 2);
                      out.writeI32(100);
                      out.writeFieldEnd();
                      out.writeFieldStop();
                      out.writeStructEnd();
                    })},
  };
  // The fixed seed yields the same 20 blocks of noise in each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  for (int i = 0; i < 20; ++i) {
    std::string noise(4096, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    inputs.emplace_back("random bytes " + std::to_string(i), noise);
  }

  for (const auto& [what, bytes] : inputs) {
    SCOPED_TRACE(what);
    RawConnection connection(kEnginePort);
    ASSERT_TRUE(connection.connected()) << engine_.Stderr();
    // The result is not checked, since the engine may close the connection before it has taken all
    // the bytes.
    connection.Send(bytes);
    // Whatever the engine makes of it, it answers nothing but an exception
    // message, and goes on.
    RawConnection::Received received = connection.ReadUntilClosed(std::chrono::seconds(1));
    if (!received.bytes.empty()) {
      EXPECT_TRUE(ParseExceptionAnswer(received.bytes).has_value());
    }
    // Checked after each input, so that the trace names the one that brought the engine down.
    ASSERT_TRUE(engine_.Running()) << engine_.Stderr();
  }

  ExpectServedOnFreshConnection();
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer's own memory for every new connection task swamps what
  // the engine allocates, so the bound is checked in the other builds.
  const long growth_kib = engine_.PeakResidentKiB() - baseline;
  // The bound is 8 MiB, far below the 1 GB and 2 GiB that the inputs announce.
  EXPECT_LT(growth_kib, 8 * 1024) << "peak memory grew by " << growth_kib << " KiB";
#endif
}

}  // namespace
}  // namespace strandway::testing
