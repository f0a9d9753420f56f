/*
 * Sends Thrift messages through a ServiceRouter in memory and checks what reaches the handler,
 * what is written back and whether the connection stays open. The fixture registers a scripted
 * handler under "ConfigService"; Route feeds the router one message and returns its verdict with
 * the bytes it wrote. A failing handler or unreadable arguments must close the connection without
 * an answer. A separate test compares the method table with the interface definition in the source
 * tree.
 */
#include "utils/service_router.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "ConfigService.h"
#include "models/rpc_methods.h"
#include "support/thrift_bytes.h"
#include "utils/handler_failure.h"

namespace strandway {
namespace {

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

// A configuration service whose update fails in the way a test chooses.
class ScriptedConfigService : public rpc::ConfigServiceIf {
 public:
  enum class Failure { kNone, kErrorValue, kForeignThrow };

  void query_config() override { ++queries; }
  void update_config(const rpc::Configuration& config) override {
    // The update is recorded before any failure is raised, so a test can see that the call arrived
    // even when it fails.
    updates.push_back(config);
    if (failure == Failure::kErrorValue) RaiseOnError(Status::Error("refused"));
    // An int is not derived from std::exception, so a handler for that type alone would let it
    // through.
    if (failure == Failure::kForeignThrow) throw 42;
  }

  Failure failure = Failure::kNone;
  int queries = 0;
  std::vector<rpc::Configuration> updates;
};

struct Routed {
  bool keep_open;
  std::string answer;
};

class ServiceRouterTest : public ::testing::Test {
 protected:
  ServiceRouterTest() {
    router_.RegisterProcessor("ConfigService",
                              std::make_shared<rpc::ConfigServiceProcessor>(handler_));
  }

  // New buffers for each message keep one call's bytes out of the next, and out holds exactly what
  // the router wrote for this one.
  Routed Route(const std::string& message) {
    auto in = std::make_shared<TMemoryBuffer>();
    in->write(reinterpret_cast<const uint8_t*>(message.data()),
              static_cast<uint32_t>(message.size()));
    auto out = std::make_shared<TMemoryBuffer>();
    bool keep_open = router_.process(std::make_shared<TBinaryProtocol>(in),
                                     std::make_shared<TBinaryProtocol>(out), nullptr);
    return {keep_open, out->getBufferAsString()};
  }

  // The __set_ call also marks the field as present, without which Thrift leaves an optional field
  // out. The name joins service and method with a colon, the form of Thrift's multiplexed
  // protocol.
  static std::string UpdateConfig(int64_t max_downloads) {
    rpc::Configuration config;
    config.__set_max_downloads(max_downloads);
    return testing::MessageBytes("ConfigService:update_config", T_ONEWAY, 1,
                                 testing::ConfigurationArgument(config));
  }

  std::shared_ptr<ScriptedConfigService> handler_ = std::make_shared<ScriptedConfigService>();
  ServiceRouter router_;
};

TEST_F(ServiceRouterTest, DeliversCallsAndKeepsTheConnection) {
  Routed routed = Route(UpdateConfig(7));
  EXPECT_TRUE(routed.keep_open);
  EXPECT_EQ(routed.answer, "");
  ASSERT_EQ(handler_->updates.size(), 1u);
  EXPECT_EQ(handler_->updates[0].max_downloads, 7);

  // A two-way call message is served the same way and never answered.
  routed = Route(testing::MessageBytes("ConfigService:query_config", T_CALL, 2));
  EXPECT_TRUE(routed.keep_open);
  EXPECT_EQ(routed.answer, "");
  EXPECT_EQ(handler_->queries, 1);
}

TEST_F(ServiceRouterTest, FailingHandlerClosesTheConnectionWithoutAnswer) {
  for (auto failure : {ScriptedConfigService::Failure::kErrorValue,
                       ScriptedConfigService::Failure::kForeignThrow}) {
    SCOPED_TRACE(static_cast<int>(failure));
    handler_->failure = failure;
    Routed routed = Route(UpdateConfig(1));
    EXPECT_FALSE(routed.keep_open);
    EXPECT_EQ(routed.answer, "");
  }
  // One update per failure kind: both calls reached the handler before the connection was closed.
  EXPECT_EQ(handler_->updates.size(), 2u);
}

TEST_F(ServiceRouterTest, UnreadableArgumentsNeverReachTheHandler) {
  std::string message = UpdateConfig(1);
  // Dropping the last six bytes ends the message within its arguments, so decoding runs out of
  // data before the handler can be called.
  Routed routed = Route(message.substr(0, message.size() - 6));
  EXPECT_FALSE(routed.keep_open);
  EXPECT_EQ(routed.answer, "");
  EXPECT_TRUE(handler_->updates.empty());
}

// The router's method table must name exactly the methods of the contract.
TEST(RpcMethodsTest, TableMatchesTheContract) {
  std::ifstream idl(std::string(STRANDWAY_SOURCE_DIR) + "/idl/strandway.thrift");
  std::stringstream text;
  text << idl.rdbuf();
  std::string contract = text.str();
  // A file that cannot be opened also reads as empty text; stopping here reports that instead of a
  // table mismatch.
  ASSERT_FALSE(contract.empty());

  // A service body runs to the first closing brace, so a brace inside the body would cut it short.
  static const std::regex kService(R"(service\s+(\w+)\s*\{([^}]*)\})");
  static const std::regex kMethod(R"(oneway\s+void\s+(\w+)\s*\()");
  std::set<std::pair<std::string, std::string>> declared;
  for (std::sregex_iterator s(contract.begin(), contract.end(), kService), end; s != end; ++s) {
    // The inner iterator points into this string, so it needs a name that outlives the loop. The
    // default-made end serves both loops.
    std::string body = (*s)[2];
    for (std::sregex_iterator m(body.begin(), body.end(), kMethod); m != end; ++m) {
      declared.emplace((*s)[1], (*m)[1]);
    }
  }
  std::set<std::pair<std::string, std::string>> listed;
  for (const RpcMethod& method : kRpcMethods) listed.emplace(method.service, method.method);
  EXPECT_EQ(listed, declared);
  // The set merges duplicates, so a table with a repeated entry is longer than the set.
  EXPECT_EQ(listed.size(), kRpcMethods.size()) << "a method is listed twice";
  // Every method of the contract is one-way.
  EXPECT_EQ(std::regex_search(contract, std::regex(R"(\n\s*\w+\s+\w+\s*\([^)]*\)\s*,)")), false);
}

}  // namespace
}  // namespace strandway
