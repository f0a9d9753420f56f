// The engine binary's life from start to orderly stop, seen from outside.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/engine_process.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

// The engine runs as a child process in a scratch folder and is judged by its exit status, its
// output and the configuration file it leaves. The tests wait until it serves before they signal
// it or start a second one. Services stop in the reverse of their starting order, which explains
// both the expected log and why an engine that cannot take the port writes no configuration.
constexpr char kDefaultConfigFile[] =
    "{\n\t\"movie_path\": \"\",\n\t\"max_downloads\": 3,\n\t\"output_format\": "
    "\"Mp4\",\n\t\"max_height\": 0\n}";

// The whole line must match, so a message that spans two lines fails at its second, undated line.
void ExpectEveryLineDated(const std::string& log) {
  static const std::regex kDated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, kDated)) << line;
}

class StopNotificationTest : public ::testing::TestWithParam<int> {};

TEST_P(StopNotificationTest, StopsServicesInReverseOrderSavesConfigurationAndExitsZero) {
  ScratchDir dir;
  EngineProcess engine(dir.path());
  ASSERT_TRUE(engine.WaitUntilServing());
  // The configuration holder has loaded (and found no file) before the stop.
  ASSERT_TRUE(engine.WaitForStderr("Server start at:  127.0.0.1:52138"));
  ASSERT_TRUE(engine.WaitForStdout("error: config file not exists!\n"));

  engine.Signal(GetParam());
  EXPECT_EQ(engine.WaitForExit(), 0);

  std::string log = engine.Stderr();
  ExpectEveryLineDated(log);
  size_t at = 0;
  for (const char* service :
       {"ConfigManager", "StreamScheduler", "ClientManager", "ThriftServer", "MediaDatabase"}) {
    // Each search starts at the previous match, so a service logged before its predecessor is not
    // found. The newline keeps a longer name from matching.
    size_t found = log.find(std::string("Stopping service: ") + service + "\n", at);
    ASSERT_NE(found, std::string::npos) << service << " not stopped in order:\n" << log;
    at = found;
  }
  EXPECT_EQ(ReadFile(dir.path() + "/strandway_config.json"), kDefaultConfigFile);
  EXPECT_THAT(engine.Stdout(),
              ::testing::HasSubstr("configuration save to file:  strandway_config.json\n"));
}

INSTANTIATE_TEST_SUITE_P(InterruptAndKill, StopNotificationTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(EngineLifecycleTest, LoadsTheConfigurationFileAndWritesItBackOnStop) {
  ScratchDir dir;
  {
    std::ofstream file(dir.path() + "/strandway_config.json");
    // The upper-case key is taken as `max_downloads`, and the unknown key is dropped on writing.
    // The format comes back as "" here, while "Mp4" is what an engine that found no file writes.
    file << R"({"MAX_DOWNLOADS": 5, "unknown": [1, 2]})";
  }
  EngineProcess engine(dir.path());
  ASSERT_TRUE(engine.WaitUntilServing());
  // The configuration is loaded after the server starts, so a port that answers does not yet show
  // that the file was read.
  ASSERT_TRUE(engine.WaitForStdout("configuration init"));
  engine.Signal(SIGINT);
  ASSERT_EQ(engine.WaitForExit(), 0);
  EXPECT_EQ(ReadFile(dir.path() + "/strandway_config.json"),
            "{\n\t\"movie_path\": \"\",\n\t\"max_downloads\": 5,\n\t\"output_format\": "
            "\"\",\n\t\"max_height\": 0\n}");
}

TEST(EngineLifecycleTest, SecondEngineOnTheSamePortExitsOneWithoutWritingConfiguration) {
  ScratchDir first_dir;
  EngineProcess first(first_dir.path());
  ASSERT_TRUE(first.WaitUntilServing());

  // A folder of its own leaves the port as the only thing the two engines contend for; sharing one
  // would also bring in the library's lock.
  ScratchDir second_dir;
  EngineProcess second(second_dir.path());
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_THAT(second.Stderr(),
              ::testing::ContainsRegex("Start service `ThriftServer` with error: `.+`"));
  EXPECT_FALSE(std::filesystem::exists(second_dir.path() + "/strandway_config.json"));
  EXPECT_TRUE(first.Running());
}

}  // namespace
}  // namespace strandway::testing
