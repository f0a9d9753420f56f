// The RPC port under peers that would use it up: many idle connections
// under the usual open file limit, connections that never speak, huge
// announced lengths, and peers of another user. The engine's own user's
// front ends are served throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thrift/protocol/TProtocol.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TProtocol;

// The engine's bound on its connections (kRpcMaxConnections).
constexpr int kEngineConnectionBound = 256;

std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A line of /proc/PID/status or /proc/PID/limits that starts with `key`,
// without the key.
std::string ProcLine(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

long Threads(pid_t pid) {
  return std::strtol(ProcLine(pid, "status", "Threads:").c_str(), nullptr, 10);
}

// The soft and hard open file limits of a process, as /proc shows them.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::istringstream fields(ProcLine(pid, "limits", "Max open files"));
  std::pair<std::string, std::string> limits;
  fields >> limits.first >> limits.second;
  return limits;
}

// Asks for an unknown method on a fresh connection and checks the exact
// answer within `within`: proof that the engine serves a new front end.
::testing::AssertionResult ServedOnFreshConnection(std::chrono::milliseconds within) {
  RawConnection connection(kEnginePort);
  if (!connection.connected()) return ::testing::AssertionFailure() << "cannot connect";
  if (!connection.Send(MessageBytes("ConfigService:probe", T_CALL, 7))) {
    return ::testing::AssertionFailure() << "cannot send";
  }
  auto answer = ParseExceptionAnswer(connection.ReadUntilClosed(within).bytes);
  if (!answer)
    return ::testing::AssertionFailure() << "no answer within " << within.count() << " ms";
  if (answer->message != "Unknown function probe") {
    return ::testing::AssertionFailure() << "answered " << answer->message;
  }
  return ::testing::AssertionSuccess();
}

class EngineRpcLimitsTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(EngineRpcLimitsTest, ManyIdleConnectionsUnderTheUsualFileLimitLeaveTheEngineServing) {
  // This process holds all the connections, and starts the engine with the
  // usual soft limit below its hard one.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2048) GTEST_SKIP() << "needs a hard open file limit of 2048";
  const rlimit usual{1024, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  EngineProcess engine(dir_.path());
  const rlimit all{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &all), 0);
  ASSERT_TRUE(engine.WaitUntilServing());

  // It raised its soft limit to its hard one at start.
  const auto raised = OpenFileLimits(engine.pid());
  EXPECT_EQ(raised.first, raised.second);
  EXPECT_EQ(raised.first, std::to_string(own.rlim_max));
  // Where the hard limit is the usual one too, the bound on connections is
  // what keeps descriptors free.
  const rlimit tight{1024, 1024};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // Each begins a message and stops: the server socket defers accepting a
  // connection until its first bytes arrive (or for a second), and these are
  // to be taken at once.
  const std::string begun = BigEndian32(0x80010004);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(kEnginePort));
    ASSERT_TRUE(idle.back()->Send(begun)) << "connection " << i;
  }
  EXPECT_TRUE(ServedOnFreshConnection(std::chrono::seconds(10))) << engine.Stderr();
  ASSERT_TRUE(engine.Running()) << engine.Stderr();
  // The oldest idle connections made room for the new ones, and the tasks
  // of closed connections ended with them.
  EXPECT_TRUE(idle.front()->ReadUntilClosed(std::chrono::seconds(2)).closed);
  EXPECT_LT(Threads(engine.pid()), kEngineConnectionBound + 64);
  EXPECT_THAT(engine.Stderr(), ::testing::Not(::testing::HasSubstr("TServerTransport died")));
}

TEST_F(EngineRpcLimitsTest, ConnectionsThatWaitLongerThanTheIdleLimitAreClosed) {
  EngineProcess engine(dir_.path(), "", {"STRANDWAY_TIMINGS=rpc_idle_limit=300"});
  ASSERT_TRUE(engine.WaitUntilServing()) << engine.Stderr();

  // One that never speaks is taken only after the socket's deferred accept
  // (a second), then closed like the others.
  RawConnection silent(kEnginePort);
  // One that stops in the middle of a message waits for its peer just the
  // same.
  RawConnection halfway(kEnginePort);
  ASSERT_TRUE(halfway.Send(MessageBytes("ConfigService:query_config", T_ONEWAY, 1).substr(0, 9)));
  // One that calls every 100 ms stays open meanwhile.
  RawConnection busy(kEnginePort);
  bool silent_closed = false;
  bool halfway_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; !(silent_closed && halfway_closed); ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "silent closed: " << silent_closed << ", halfway closed: " << halfway_closed;
    ASSERT_TRUE(busy.Send(MessageBytes("ConfigService:query_config", T_ONEWAY, i)));
    if (!silent_closed)
      silent_closed = silent.ReadUntilClosed(std::chrono::milliseconds(50)).closed;
    if (!halfway_closed) {
      halfway_closed = halfway.ReadUntilClosed(std::chrono::milliseconds(50)).closed;
    }
  }
  EXPECT_TRUE(busy.Send(MessageBytes("ConfigService:probe", T_CALL, 9)));
  EXPECT_TRUE(ParseExceptionAnswer(busy.ReadUntilClosed().bytes).has_value());
}

TEST_F(EngineRpcLimitsTest, HugeAnnouncedNamesAndStringsCostNothingBeforeTheirBytesArrive) {
  EngineProcess engine(dir_.path());
  ASSERT_TRUE(engine.WaitUntilServing());
  const long baseline = engine.PeakResidentKiB();
  ASSERT_GT(baseline, 0);

  // Just under the limit on strings inside calls, far beyond any name.
  const uint32_t huge = 4 * 1024 * 1024 - 1;
  const std::string versioned_name = BigEndian32(0x80010004) + BigEndian32(huge) + "Config";
  const std::string unversioned_name = BigEndian32(huge) + "ConfigService:";
  const std::string long_url =
      MessageBytes("DatabaseService:add_media_by_url", T_ONEWAY, 1,
                   [&](TProtocol& out) {
                     out.writeStructBegin("args");
                     out.writeFieldBegin("url", apache::thrift::protocol::T_STRING, 1);
                     out.writeI32(static_cast<int32_t>(huge));
                   }) +
      "http://";

  constexpr int kEach = 40;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < kEach; ++i) {
    for (const std::string* name : {&versioned_name, &unversioned_name}) {
      RawConnection connection(kEnginePort);
      ASSERT_TRUE(connection.Send(*name));
      RawConnection::Received received = connection.ReadUntilClosed(std::chrono::seconds(2));
      ASSERT_TRUE(received.closed) << "a connection announcing a huge name stayed open";
      EXPECT_EQ(received.bytes, "");
    }
    // A string within the limit is read as it arrives: the connection waits
    // for the rest, holding only what came.
    waiting.push_back(std::make_unique<RawConnection>(kEnginePort));
    ASSERT_TRUE(waiting.back()->Send(long_url));
  }
  EXPECT_TRUE(ServedOnFreshConnection(std::chrono::seconds(10)));
  ASSERT_TRUE(engine.Running()) << engine.Stderr();
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer's own memory for every new connection task swamps what
  // the engine allocates, so the bound is checked in the other builds.
  const long growth_kib = engine.PeakResidentKiB() - baseline;
  EXPECT_LT(growth_kib, 32 * 1024) << "peak memory grew by " << growth_kib << " KiB";
#endif
}

TEST_F(EngineRpcLimitsTest, PeersOfAnotherUserAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  EngineProcess engine(dir_.path());
  ASSERT_TRUE(engine.WaitUntilServing());

  // A child that becomes the user "nobody" and then calls, several times;
  // its exit status counts the connections that got an answer.
  constexpr int kTries = 15;
  const std::string probe = MessageBytes("ConfigService:probe", T_CALL, 7);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int answered = 0;
    for (int i = 0; i < kTries; ++i) {
      RawConnection connection(kEnginePort);
      if (!connection.connected()) ::_exit(101);
      connection.Send(probe);
      RawConnection::Received received = connection.ReadUntilClosed(std::chrono::seconds(5));
      if (!received.closed || !received.bytes.empty()) ++answered;
    }
    ::_exit(answered);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "connections of another user served";

  // The engine's own user is served as ever, and the refusals were logged,
  // a bounded number of lines.
  EXPECT_TRUE(ServedOnFreshConnection(std::chrono::seconds(10)));
  EXPECT_TRUE(engine.WaitForStderr("RPC connection refused: peer 127.0.0.1:"));
  const std::string log = engine.Stderr();
  EXPECT_THAT(log, ::testing::HasSubstr("of user 65534"));
  size_t lines = 0;
  for (size_t at = log.find("RPC connection refused"); at != std::string::npos;
       at = log.find("RPC connection refused", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 10u);
}

TEST_F(EngineRpcLimitsTest, AnRpcServerThatCanNoLongerAcceptStopsTheEngineWithStatusOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to destroy the engine's listening socket";
  EngineProcess engine(dir_.path());
  ASSERT_TRUE(engine.WaitUntilServing());
  ASSERT_TRUE(engine.WaitForStdout("error: config file not exists!\n"));
  // The kernel closes the listening socket under the engine (sock_destroy),
  // as no stop of the engine's would: its accepts fail for good.
  if (std::system("ss -K -t state listening '( sport = :52138 )' > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ss cannot destroy sockets here";
  }
  std::optional<int> status = engine.WaitForExit(std::chrono::seconds(20));
  if (!status && RawConnection(kEnginePort).connected()) {
    GTEST_SKIP() << "this kernel does not destroy listening sockets";
  }
  ASSERT_TRUE(status.has_value()) << "the engine lives on without its RPC server";
  EXPECT_EQ(*status, 1);
  // Stopped in order: the other services' stops ran, the configuration was
  // saved.
  const std::string log = engine.Stderr();
  EXPECT_THAT(log,
              ::testing::HasSubstr("Service `ThriftServer` stopped serving; stopping the engine"));
  EXPECT_THAT(log, ::testing::HasSubstr("Stopping service: MediaDatabase"));
  EXPECT_THAT(engine.Stdout(),
              ::testing::HasSubstr("configuration save to file:  strandway_config.json\n"));
}

}  // namespace
}  // namespace strandway::testing
