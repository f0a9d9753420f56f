/*
 * Drives the plug-in streamers through Start and Pause and compares the calls logged by the
 * recording plug-in with those expected. A test writes a resolver description to a file, stores an
 * item whose page leads to that file, and builds a streamer on the item. The start goes on in a
 * task that refreshes the record and then calls the library, so its log, stored record and
 * captured output are read only after a wait for the start tasks.
 */
#include "operations/streamer/plugin_streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/base64.h"
#include "models/media_database.h"
#include "operations/streamer/hopper_streamer.h"
#include "operations/streamer/rtmp_streamer.h"
#include "support/library_fixture.h"
#include "support/test_plugin.h"
#include "support/test_records.h"

// The plug-in streamers against the recording test plug-in, which the build
// puts beside the test programs as "libhopper" and "libkestrel".
namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::PluginCalls;

class PluginStreamerTest : public testing::LibraryFixture {
 protected:
  // The plug-in learns its log path from the environment, so the variable is set before any
  // streamer exists. The errno variable is cleared so that a value left by an earlier test has no
  // effect.
  PluginStreamerTest() {
    ::setenv(testing::kPluginLogVariable, log_.c_str(), 1);
    ::unsetenv(testing::kPluginErrnoVariable);
  }
  // A derived destructor runs before its base's, so start tasks still running after a failed
  // assertion can end while the base fixture exists.
  ~PluginStreamerTest() override {
    EXPECT_TRUE(PluginStreamer::WaitForStartTasks(30s)) << "a start task did not end";
  }

  // A page that the test resolver answers with `action` and the description
  // `json`, in which "PAGE" stands for the page's own address.
  std::string ResolverPage(const std::string& action, const std::string& json) {
    // The counter gives each page its own file, so the pages of a whole case table can exist side
    // by side.
    const std::string file = dir() + "/page" + std::to_string(++pages_) + ".json";
    const std::string page = "http://resolver.test/" + action + "?" + file;
    std::string text = json;
    // The search begins again at the front after each replacement, so the loop ends only if the
    // address put in does not itself contain "PAGE".
    for (size_t at; (at = text.find("PAGE")) != std::string::npos;) text.replace(at, 4, page);
    std::ofstream(file) << text;
    return page;
  }
  // The resolver's description of a stream of `protocol`.
  static std::string StreamJson(const std::string& protocol, const std::string& best_format) {
    // The title goes in as base64, whereas `best_format` is pasted in unquoted and must therefore
    // be a complete JSON value, such as an object.
    return R"({"uuid": "u", "title": ")" + EncodeBase64("Clip") +
           R"(", "page": "PAGE", "protocol": ")" + protocol +
           R"(", "formats": [], "best-format": )" + best_format + "}";
  }
  // A stored, resolved item of `protocol` on `page`.
  rpc::MediaItem Stored(const std::string& uuid, const std::string& protocol,
                        const std::string& page) {
    rpc::MediaItem item =
        testing::TestResolvedItem(uuid, protocol, "", DownloaderStatus::DOWNLOADING);
    item.meta.page = page;
    item.meta.path = movies() + "/" + uuid + ".mp4";
    // The item goes into the database as well as into the streamer, because the tests read the
    // refreshed record back by its uuid.
    EXPECT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());
    return item;
  }
  template <class Kind>
  static std::shared_ptr<PluginStreamer> Streamer(const rpc::MediaItem& item) {
    return std::make_shared<Kind>(std::make_shared<SharedMediaItem>(item));
  }
  // The recorded calls, each as its export's name and first argument.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    // Each line is cut at its first space, so "hopper_start s1" becomes "hopper_start" and only
    // the export's name is compared.
    for (const std::string& call : PluginCalls(log_))
      calls.push_back(call.substr(0, call.find(' ')));
    return calls;
  }

  // The initializer can use dir() because the base fixture is built first; the constructor body
  // then passes this path to the plug-in.
  const std::string log_ = dir() + "/plugin.log";
  int pages_ = 0;
};

TEST_F(PluginStreamerTest, StartHandsTheRefreshedRecordToTheLibrary) {
  const std::string page = ResolverPage(
      "print",
      StreamJson("m3u8_native", R"({"extension": ".mp4", "url": "https://cdn.example/fresh.m3u8",
          "length": "0", "http_headers": {"Referer": "https://page.example/?a=1&b=2"}})"));
  rpc::MediaItem item = Stored("a", "m3u8_native", page);
  auto streamer = Streamer<HopperStreamer>(item);

  ::testing::internal::CaptureStdout();
  streamer->Start();
  ASSERT_TRUE(PluginStreamer::WaitForStartTasks(30s));
  std::string printed = ::testing::internal::GetCapturedStdout();

  // The description carries the fresh address and title, from the record as
  // the refresh stored it; the target file stays.
  const std::string description =
      R"({"headers":{"Referer":"https://page.example/?a=1\u0026b=2"},"pageurl":")" + page +
      R"(","path":")" + movies() +
      R"(/a.mp4","selection":{"bitrate":"best"},"title":"Clip","url":"https://cdn.example/fresh.m3u8","uuid":"a"})";
  // ElementsAre fixes both the order and the number of calls: one add, carrying the description's
  // length in bytes before its text, then one start with the uuid alone.
  EXPECT_THAT(PluginCalls(log_),
              ElementsAre("hopper_add " + std::to_string(description.size()) + " " + description,
                          "hopper_start a"));
  // The address is checked in the database too, since a refresh that reached only the plug-in
  // would leave the stored record stale.
  EXPECT_EQ(StoredItem("a").chunks.at(0).url, "https://cdn.example/fresh.m3u8");
  EXPECT_EQ(StoredItem("a").status, DownloaderStatus::DOWNLOADING);
  EXPECT_THAT(printed, HasSubstr("plugin task refreshOnce...\n"));
  EXPECT_THAT(printed, HasSubstr("start finish\n"));
}

TEST_F(PluginStreamerTest, RtmpeItemGoesToTheRtmpLibrary) {
  const std::string page = ResolverPage(
      "print", StreamJson("rtmpe", R"({"extension": ".flv", "protocol": "rtmpe", "length": "0",
          "url": "rtmpe://fms.example/vod", "app": "vod", "playpath": "mp4:clip.mp4",
          "port": 1935})"));
  rpc::MediaItem item = Stored("r", "rtmpe", page);
  auto streamer = Streamer<RtmpStreamer>(item);
  ::testing::internal::CaptureStdout();
  streamer->Start();
  ASSERT_TRUE(PluginStreamer::WaitForStartTasks(30s));
  ::testing::internal::GetCapturedStdout();

  // The entries "app" and "playpath" arrive as "app" and "file", and the target path is base64
  // here. The port has no place in the text, so its absence is checked as well.
  const std::string description =
      R"({"connection":{"app":"vod","media":"","pageUrl":")" + page +
      R"(","swfUrl":"","tcUrl":"rtmpe://fms.example/vod","ttl":"false"},)" +
      R"("options":{"savePath":")" + EncodeBase64(movies() + "/r.mp4") + R"(","type":"0"},)" +
      R"("play":{"file":"mp4:clip.mp4","live":"false","start":"0"},"uuid":"r"})";
  EXPECT_THAT(PluginCalls(log_),
              ElementsAre("rtmp_add " + std::to_string(description.size()) + " " + description,
                          "rtmp_start r"));
}

// A start made while another is under way is held until that one ends, and a pause made then takes
// effect after "_start". So start, pause, start gives add, start, stop, add, start, while start,
// start, pause drops the held start and gives add, start, stop.
TEST_F(PluginStreamerTest, StartsAndPausesInAnyOrderLeaveTheTaskAsTheLastCallSays) {
  // The refresh of every start takes a moment, so calls made right after a
  // Start find it before its "_start".
  const std::string json =
      StreamJson("m3u8", R"({"extension": ".mp4", "url": "https://cdn.example/s.m3u8",
                             "length": "0"})");
  struct Case {
    const char* name;
    std::vector<const char*> calls;  // "start", "pause", or "wait" for the start tasks
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"pause of a streamer never started", {"pause"}, {}},
      {"start", {"start"}, {"hopper_add", "hopper_start"}},
      {"two starts, one after the other",
       {"start", "wait", "start"},
       {"hopper_add", "hopper_start", "hopper_add", "hopper_start"}},
      {"a start while starting runs after it",
       {"start", "start"},
       {"hopper_add", "hopper_start", "hopper_add", "hopper_start"}},
      {"pause after the start",
       {"start", "wait", "pause"},
       {"hopper_add", "hopper_start", "hopper_stop"}},
      {"pause before the start has called _start",
       {"start", "pause"},
       {"hopper_add", "hopper_start", "hopper_stop"}},
      {"start again after a pause while starting",
       {"start", "pause", "start"},
       {"hopper_add", "hopper_start", "hopper_stop", "hopper_add", "hopper_start"}},
      {"a pause withdraws a start waiting to run",
       {"start", "start", "pause"},
       {"hopper_add", "hopper_start", "hopper_stop"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the calls of the case before would be counted in this one.
    std::filesystem::remove(log_);
    const std::string uuid = "s" + std::to_string(++n);
    auto streamer = Streamer<HopperStreamer>(Stored(uuid, "m3u8", ResolverPage("slow", json)));
    ::testing::internal::CaptureStdout();
    // Copying each entry into a std::string makes the comparisons below compare text; on the
    // table's `const char*` they would compare pointers.
    for (const std::string call : c.calls) {
      if (call == "start") {
        streamer->Start();
      } else if (call == "pause") {
        streamer->Pause();
      } else {
        // A wait inside the sequence lets the start finish, so the next call meets a started task
        // instead of one still refreshing.
        ASSERT_TRUE(PluginStreamer::WaitForStartTasks(30s));
      }
    }
    ASSERT_TRUE(PluginStreamer::WaitForStartTasks(30s));
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(Calls(), ElementsAreArray(c.want));
    for (const std::string& call : PluginCalls(log_)) {
      // An add line has the length and description after its name, so only the start and stop
      // lines can be compared with the uuid.
      if (call.find("_add") == std::string::npos) {
        EXPECT_EQ(call.substr(call.find(' ') + 1), uuid);
      }
    }
  }
}

TEST_F(PluginStreamerTest, FailuresOfTheStart) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> want_calls;
    std::string want_printed;
    std::string want_error;  // a part of the reason recorded on the item
    // Counts the whole log, not just the pause's share: 3 stands for add, start and the stop that
    // the pause adds.
    size_t calls_after_pause;
  };
  // In the first case the unreadable answer leaves the stored "m3u8" record to be handed over, yet
  // the error is still recorded. In the second the refresh turns "m3u8" into "ftp", for which no
  // plug-in is defined, so the start ends before any call.
  const Case cases[] = {
      {"the refresh fails: handed over all the same",
       ResolverPage("garbage", ""),
       {"hopper_add", "hopper_start"},
       "refresh Once err: [json.exception.parse_error",
       "parse error",
       3},
      {"the protocol has left the plug-in table: nothing is called",
       ResolverPage("print", StreamJson("ftp", R"({"extension": ".mp4",
           "url": "ftp://cdn.example/s", "length": "0"})")),
       {},
       "plugin task refreshOnce...",
       "Plugin defines not found: ftp",
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    const std::string uuid = "f" + std::to_string(++n);
    auto streamer = Streamer<HopperStreamer>(Stored(uuid, "m3u8", c.page));
    ::testing::internal::CaptureStdout();
    streamer->Start();
    ASSERT_TRUE(PluginStreamer::WaitForStartTasks(30s));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(c.want_printed));
    EXPECT_THAT(Calls(), ElementsAreArray(c.want_calls));
    rpc::MediaItem stored = StoredItem(uuid);
    EXPECT_EQ(stored.status, DownloaderStatus::ERRORS);
    EXPECT_THAT(stored.meta.extend_info["error"], HasSubstr(c.want_error));
    // A start that called nothing leaves nothing for a pause to stop.
    ::testing::internal::CaptureStdout();
    streamer->Pause();
    ::testing::internal::GetCapturedStdout();
    // No wait comes between Pause and this count, so a stop must already be in the log when Pause
    // returns.
    EXPECT_EQ(PluginCalls(log_).size(), c.calls_after_pause);
  }
}

}  // namespace
}  // namespace strandway
