#include "events/config_service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/config_manager.h"
#include "operations/client_manager.h"
#include "operations/stream_scheduler.h"
#include "support/background_call.h"
#include "support/engine_process.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"

namespace strandway {
namespace {

using testing::FrontEndEvents;
using ::testing::HasSubstr;
using testing::RecordingFrontEnd;

// `config` as the handler receives it from a front end: written and read
// back, so that every field is marked present.
rpc::Configuration AsReceived(const rpc::Configuration& config) {
  // One memory buffer serves both directions: what write puts in, read takes out again through the
  // same protocol object.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  config.write(&protocol);
  rpc::Configuration received;
  received.read(&protocol);
  return received;
}

// The configuration file is kept in the working folder: each test works in
// a folder of its own (and runs in a process of its own).
class ConfigServiceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(front_end_.listening());
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    Status registered = GetClientManager().RegistClient(front_end_.address());
    ASSERT_TRUE(registered.ok()) << registered.message();
  }
  void TearDown() override {
    GetClientManager().UnregistAllClients();
    // TearDown runs before the members are destroyed, so the process has left the scratch folder
    // by the time dir_ goes.
    EXPECT_EQ(::chdir(original_dir_.c_str()), 0);
  }

  std::string ConfigFile() const { return dir_.path() + "/" + kConfigFileName; }

  // Taken while the fixture is built, before SetUp changes the working folder.
  const std::string original_dir_ = std::filesystem::current_path().string();
  testing::ScratchDir dir_;
  RecordingFrontEnd front_end_;
  ConfigServiceHandler handler_;
};

TEST_F(ConfigServiceHandlerTest, AQueryWhileTheEngineStartsIsAnsweredWithTheFileOnceRead) {
  // Written before Load, and with 7 where the tests below expect a default limit of 3, so the
  // answer shows that it came from the file.
  std::ofstream(ConfigFile()) << R"({"movie_path": "/m", "max_downloads": 7})";
  // The query has to run in the background: it blocks until Load, and Load is called by this very
  // thread further down.
  testing::BackgroundCall<bool> query([this] { return handler_.QueryConfig().ok(); });
  EXPECT_FALSE(query.DoneWithin(std::chrono::milliseconds(200))) << "waits for the file";
  GetConfigManager().Load();
  ASSERT_TRUE(query.DoneWithin(std::chrono::seconds(10)));

  ASSERT_TRUE(front_end_.WaitForCalls("media_config_info", 1));
  FrontEndEvents calls = front_end_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].config.max_downloads, 7);
  EXPECT_EQ(calls[0].config.movie_path, "/m");
}

TEST_F(ConfigServiceHandlerTest, UpdatePutsInForceSavesSetsTheLimitAndPushes) {
  GetConfigManager().Load();
  struct Case {
    const char* name;
    int64_t max_downloads;
    int32_t limit;  // below 1: the default; held within 32 bits
  };
  const Case cases[] = {
      {"small", 1, 1},
      {"above 32 bits", (int64_t{1} << 32) + 2, INT32_MAX},
      {"negative", -1, 3},
      {"zero", 0, 3},
  };
  size_t pushed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::Configuration sent;
    sent.__set_movie_path("/movies/" + std::string(c.name));
    sent.__set_max_downloads(c.max_downloads);
    sent.__set_output_format("M4a");
    sent.__set_max_height(480);
    const rpc::Configuration config = AsReceived(sent);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(handler_.UpdateConfig(config).ok());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Update Configuration invoked:  Configuration(movie_path=/movies/"));

    EXPECT_EQ(GetStreamScheduler().MaxDownloadingStreamers(), c.limit);
    EXPECT_EQ(*GetConfigManager().GetConfiguration(), config);
    EXPECT_EQ(testing::ReadFile(ConfigFile()), FormatConfiguration(config));
    ASSERT_TRUE(front_end_.WaitForCalls("media_config_info", ++pushed));
    EXPECT_EQ(front_end_.Calls().back().config, config);
  }
  // The file keeps the default choice for the next start.
  GetConfigManager().Load();
  EXPECT_EQ(GetConfigManager().GetConfiguration()->max_height, 480);
  EXPECT_EQ(GetConfigManager().GetConfiguration()->output_format, "M4a");
}

TEST_F(ConfigServiceHandlerTest, AnUpdateWithoutConfigurationChangesNothing) {
  GetConfigManager().Load();
  // What the generated code hands over when the call lacks its field.
  EXPECT_TRUE(handler_.UpdateConfig(rpc::Configuration()).ok());

  // Neither Load, which found no file, nor the empty update may create one.
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  EXPECT_EQ(*GetConfigManager().GetConfiguration(), DefaultConfiguration());
  EXPECT_EQ(GetStreamScheduler().MaxDownloadingStreamers(), 3);
  // Pushes arrive in order: the query's answer is the first thing to arrive.
  EXPECT_TRUE(handler_.QueryConfig().ok());
  ASSERT_TRUE(front_end_.WaitForCalls("media_config_info", 1));
  FrontEndEvents calls = front_end_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].config, DefaultConfiguration());
}

}  // namespace
}  // namespace strandway
