/*
 * Checks which library serves which protocol, how a loaded library is called through its exports,
 * and how the factory keeps and stops what it has loaded. The fixture puts small test libraries
 * into a scratch folder, and these record the calls they get in a log file named by an environment
 * variable. A test therefore compares two traces: what the plug-in object printed to the standard
 * streams, and what reached the library according to the log. The environment has to be set before
 * a call is made, and the log cleared between cases that share it.
 */
#include "operations/streamer/stream_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "operations/streamer/stream_plugin_factory.h"
#include "support/scratch_dir.h"
#include "support/test_plugin.h"
#include "support/working_dir.h"
#include "utils/platform/platform.h"

namespace strandway {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::InstallTestPlugin;
using testing::PluginCalls;

// Splits at newlines. A final newline adds no empty last line and empty text gives an empty
// vector, but a blank line in the middle stays as an empty string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StreamPluginFactoryTest, PluginTable) {
  struct Case {
    std::string protocol;
    std::string name;    // empty: no row
    std::string prefix;  // or the error
  };
  // Matching is exact and case-sensitive: "hls" has a row and "HLS" has none. Several protocols
  // may share a library, as "rtmpe" does with "rtmp", and the prefix need not resemble the
  // protocol, as "dash" gives "hopper".
  const Case cases[] = {
      {"rtmp", "libkestrel", "rtmp"},
      {"rtmpe", "libkestrel", "rtmp"},
      {"rtsp", "libheron", "rtsp"},
      {"torrent", "libosprey", "torrent"},
      {"m3u8", "libhopper", "hopper"},
      {"f4m", "libhopper", "hopper"},
      {"hds", "libhopper", "hopper"},
      {"hls", "libhopper", "hopper"},
      {"dash", "libhopper", "hopper"},
      {"m3u8_native", "libhopper", "hopper"},
      {"http_dash_segments+f4m", "libhopper", "hopper"},
      {"http", "", "Plugin defines not found: http"},
      {"HLS", "", "Plugin defines not found: HLS"},
      {"", "", "Plugin defines not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Result<PluginDefine> define = StreamPluginFactory::getPluginDefines(c.protocol);
    if (c.name.empty()) {
      // An ASSERT, not an EXPECT, in both branches: reading the value of a failed result, or the
      // reverse, would say nothing useful about the row.
      ASSERT_FALSE(define.ok());
      EXPECT_EQ(define.status().message(), c.prefix);
    } else {
      ASSERT_TRUE(define.ok()) << define.status().message();
      EXPECT_EQ(define.value().name, c.name);
      EXPECT_EQ(define.value().prefix, c.prefix);
    }
  }
}

class StreamPluginTest : public ::testing::Test {
 protected:
  // The environment belongs to the process and outlives a test, so an error number left by an
  // earlier test is removed here and the log is pointed at this test's own folder.
  StreamPluginTest() {
    std::filesystem::create_directories(bin_);
    ::setenv(testing::kPluginLogVariable, log_.c_str(), 1);
    ::unsetenv(testing::kPluginErrnoVariable);
  }

  // Must stay the first member: the initializers of the two paths below read it, and members are
  // built in the order of their declaration.
  testing::ScratchDir dir_;
  const std::string bin_ = dir_.path() + "/bin";
  const std::string log_ = dir_.path() + "/plugin.log";
};

TEST_F(StreamPluginTest, CallsReachTheExportsAndTheirErrorsArePrinted) {
  InstallTestPlugin(bin_, "hopper", "libhopper");
  const std::string uuid = "0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10";
  const std::string json = R"({"path":"/movies/Clip \u0026 co.mp4","uuid":"x"})";
  const std::string access_error = std::strerror(EACCES);
  struct Case {
    const char* name;
    const char* error_code;  // set by the library; null for none
    std::vector<std::string> error_lines;
  };
  // The order matters: the loop sets the error variable but never unsets it, so the case without
  // an error has to run first. The "13" is the number of EACCES on Linux, whose text strerror
  // supplies above.
  const Case cases[] = {
      {"no error", nullptr, {"", "", "", ""}},
      {"every call sets an error",
       "13",
       {"CALL ADD ERR: " + access_error, "CALL START ERR: " + access_error,
        "CALL STOP ERR: " + access_error, "CALL STOP_ALL ERR: " + access_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would also find the first one's four calls in the log.
    std::filesystem::remove(log_);
    if (c.error_code != nullptr) ::setenv(testing::kPluginErrnoVariable, c.error_code, 1);
    StreamPlugin plugin("libhopper", "hopper", bin_);
    ::testing::internal::CaptureStderr();
    Status loaded = plugin.Load();
    // Reading the captured text also ends the capture, so it is done before the assertion that may
    // leave the test.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("dll name: libhopper.so\n"));
    ASSERT_TRUE(loaded.ok()) << loaded.message();

    ::testing::internal::CaptureStdout();
    plugin.Add(json);
    plugin.Start(uuid);
    plugin.Stop(uuid);
    plugin.StopAll();
    std::vector<std::string> printed = Lines(::testing::internal::GetCapturedStdout());

    // Loading the same path again in this process gives the library already in memory, so the
    // address found here is the one Add printed.
    Result<platform::LibraryHandle> same = platform::LoadDynamicLibrary(bin_ + "/libhopper.so");
    ASSERT_TRUE(same.ok());
    Result<void*> add = platform::FindExport(same.value(), "hopper_add");
    ASSERT_TRUE(add.ok());
    std::vector<std::string> want = {
        "load address: hopper_add",
        "GetProcAddress ERR: <nil>",
        "add address: " + std::to_string(reinterpret_cast<uintptr_t>(add.value())) + " " + json +
            " " + std::to_string(json.size()),
        c.error_lines[0],
        "add finishe",
        c.error_lines[1],
        "start finish",
        c.error_lines[2],
        "stop finish",
        c.error_lines[3],
    };
    // The case without errors leaves four empty strings in the list, so ten expected lines become
    // six. StopAll has no closing line of its own: it prints its error or nothing.
    std::erase(want, "");
    EXPECT_THAT(printed, ElementsAreArray(want));
    // Every call is made, whatever the one before it left behind.
    EXPECT_THAT(PluginCalls(log_),
                ElementsAre("hopper_add " + std::to_string(json.size()) + " " + json,
                            "hopper_start " + uuid, "hopper_stop " + uuid, "hopper_stop_all"));
  }
}

TEST_F(StreamPluginTest, NothingIsCalledWithoutTheLibraryOrItsExports) {
  // The rtmp library has no exports of the prefix "hopper".
  InstallTestPlugin(bin_, "rtmp", "libhopper");
  StreamPlugin other_exports("libhopper", "hopper", bin_);
  // A library without the wanted exports still loads. The lack shows only when a call looks one
  // up.
  ASSERT_TRUE(other_exports.Load().ok());
  // Not in the plug-in folder, but in the working directory.
  const std::string work = dir_.path() + "/work";
  std::filesystem::create_directories(work);
  InstallTestPlugin(work, "hopper", "libosprey");
  testing::WorkingDirectory inside(work);
  // A library of this name lies in the working directory, so a load by bare name could find it.
  // The load has to fail because the plug-in folder has none.
  StreamPlugin missing("libosprey", "hopper", bin_);
  ::testing::internal::CaptureStderr();
  Status loaded = missing.Load();
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.ok());
  EXPECT_FALSE(missing.Loaded());
  EXPECT_THAT(logged, HasSubstr("Load stream plugin failed: " + bin_ + "/libosprey.so"));

  // Both kinds of failure must look alike to a caller: each call returns, and just the first
  // reports the failed lookup.
  for (StreamPlugin* plugin : {&other_exports, &missing}) {
    SCOPED_TRACE(plugin->Loaded() ? "exports missing" : "library missing");
    ::testing::internal::CaptureStdout();
    plugin->Add("{}");
    plugin->Start("u");
    plugin->Stop("u");
    plugin->StopAll();
    std::vector<std::string> printed = Lines(::testing::internal::GetCapturedStdout());
    // Guards the indexing below, which would run past the end of a shorter list.
    ASSERT_EQ(printed.size(), 5u);
    EXPECT_EQ(printed[0], "load address: hopper_add");
    EXPECT_THAT(printed[1], ::testing::StartsWith("GetProcAddress ERR: "));
    EXPECT_THAT(printed[1], HasSubstr("hopper_add"));
    EXPECT_THAT(std::vector<std::string>(printed.begin() + 2, printed.end()),
                ElementsAre("add finishe", "start finish", "stop finish"));
  }
  EXPECT_TRUE(PluginCalls(log_).empty());

  // The factory loads from its folder only, and refuses what it cannot load.
  StreamPluginFactory factory(bin_);
  // The factory needs only the file to load: this libhopper holds the rtmp exports and is accepted
  // all the same.
  EXPECT_TRUE(factory.GetPlugin("m3u8").ok());
  Result<std::shared_ptr<StreamPlugin>> torrent = factory.GetPlugin("torrent");
  ASSERT_FALSE(torrent.ok());
  EXPECT_THAT(torrent.status().message(), HasSubstr(bin_ + "/libosprey.so"));
  EXPECT_EQ(factory.GetPlugin("ftp").status().message(), "Plugin defines not found: ftp");
  EXPECT_TRUE(PluginCalls(log_).empty());
}

TEST_F(StreamPluginTest, FactoryStopsEveryLoadedLibraryOnce) {
  InstallTestPlugin(bin_, "hopper", "libhopper");
  InstallTestPlugin(bin_, "rtmp", "libkestrel");
  StreamPluginFactory factory(bin_);
  // Nothing loaded yet: nothing to stop.
  factory.StopAllLoaded();
  EXPECT_TRUE(PluginCalls(log_).empty());

  // Three loads of one library, one of another, and one that fails.
  for (const char* protocol : {"m3u8", "hls", "rtmp", "m3u8", "torrent"}) {
    SCOPED_TRACE(protocol);
    // "m3u8" and "hls" both lead to libhopper, "rtmp" to libkestrel. "torrent" needs libosprey,
    // which was not installed here, so it alone fails.
    EXPECT_EQ(factory.GetPlugin(protocol).ok(), std::string(protocol) != "torrent");
  }
  factory.StopAllLoaded();
  // Four successful requests give two stops, one for each library, and the failed one leaves
  // nothing behind to stop. ElementsAre also fixes the order, hopper before rtmp.
  EXPECT_THAT(PluginCalls(log_), ElementsAre("hopper_stop_all", "rtmp_stop_all"));
}

}  // namespace
}  // namespace strandway
