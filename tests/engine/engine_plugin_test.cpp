// Segmented and rtmp streams through the real engine: the recording test
// plug-in, installed beside a copy of the engine under a plug-in's library
// name, records what the engine hands it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "models/base64.h"
#include "support/engine_fixture.h"
#include "support/test_plugin.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using rpc::DownloaderStatus;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a segmented or rtmp stream from a resolver page to the plug-in's log and compares what
// was recorded with text built here. StreamPage writes the description a page resolves to, and
// AddResolvedAndWaiting turns the page into a resolved but paused record, so a test decides when
// it starts. After that WaitForCalls and PluginCalls read the log file, whose path reaches the
// plug-in through the environment. The plug-in has to be installed before StartEngine, and the log
// is compared only after a wait or after the engine has exited.
class EnginePluginTest : public EngineFixture {
 protected:
  // Member initializers run before this body, so log_ already holds its path when it is exported.
  // The error variable is cleared so that a value inherited from whoever runs the tests does not
  // reach the plug-in.
  EnginePluginTest() {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(work_);
    // The engine, and so the plug-ins it loads, inherits this environment.
    ::setenv(kPluginLogVariable, log_.c_str(), 1);
    ::unsetenv(kPluginErrnoVariable);
  }

  // The call is one-way: true means only that the bytes were sent. Its effect has to be awaited
  // through a pushed record or the plug-in's log.
  bool Call(const std::string& name, const BodyWriter& arguments = WriteEmptyStruct) {
    return Send(MessageBytes(name, T_ONEWAY, 1, arguments));
  }

  // A page the test resolver answers with the description of one stream of
  // `protocol` whose best format is `best_format`. The description names the
  // page itself, so that it resolves again when the record is refreshed.
  std::string StreamPage(const std::string& protocol, const std::string& best_format) {
    // The counter gives each page its own file and address (stream1.json, then stream2.json), so a
    // record can be found by its page when a test adds several.
    const std::string file = dir_.path() + "/stream" + std::to_string(++stream_pages_) + ".json";
    const std::string page = "http://resolver.test/print?" + file;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the page is handed to the engine. `best_format` goes in unquoted and must itself be a JSON
    // object.
    std::ofstream(file) << R"({"uuid": "u", "title": ")" << EncodeBase64("Clip")
                        << R"(", "page": ")" << page << R"(", "protocol": ")" << protocol
                        << R"(", "formats": [], "best-format": )" << best_format << "}";
    return page;
  }

  // Adds `page`, pauses it before it is resolved, then resolves it: the
  // record waits, resolved and out of the download queue.
  std::optional<rpc::MediaItem> AddResolvedAndWaiting(const std::string& page) {
    if (!Call("DatabaseService:add_media_by_url", StringArgument(page))) return std::nullopt;
    // The page is the only key known so far; the uuid is learned from this first push.
    std::optional<rpc::MediaItem> added =
        WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == page; });
    if (!added) return std::nullopt;
    const std::string uuid = added->meta.uuid;
    // The pause must be seen before the refresh is sent. A record resolved while still queued
    // could start by itself and add entries to the log ahead of the test's own request.
    if (!Call("DownloadService:pause_tasks", StringListArgument({uuid})) ||
        !WaitForItem([&](const rpc::MediaItem& item) {
          return item.meta.uuid == uuid && item.status == DownloaderStatus::PAUSE;
        }) ||
        !Call("DatabaseService:refresh_medias", StringListArgument({uuid}))) {
      return std::nullopt;
    }
    // Chunks and a title are taken as the sign that the page has resolved. The expected
    // descriptions are built from the path and title of this returned record.
    return WaitForItem([&](const rpc::MediaItem& item) {
      return item.meta.uuid == uuid && !item.chunks.empty() && !item.meta.title.empty();
    });
  }

  // `count` is the total since the log began, not the number of new calls, so a test passes
  // running totals such as 2, 3 and 5.
  bool WaitForCalls(size_t count) {
    return WaitForPluginCalls(
        log_, [&](const std::vector<std::string>& calls) { return calls.size() >= count; });
  }

  static std::string HopperDescription(const rpc::MediaItem& item, const std::string& url) {
    return R"({"headers":{"Referer":"https://page.example/","User-Agent":"Test \u003c1\u003e"},)"
           R"("pageurl":")" +
           item.meta.page + R"(","path":")" + item.meta.path +
           R"(","selection":{"bitrate":"best"},"title":")" + DecodeBase64(item.meta.title).value() +
           R"(","url":")" + url + R"(","uuid":")" + item.meta.uuid + R"("})";
  }
  // The log line holds the length in bytes before the text: prefix "hopper" with description "{}"
  // gives "hopper_add 2 {}".
  static std::string Added(const std::string& prefix, const std::string& description) {
    return prefix + "_add " + std::to_string(description.size()) + " " + description;
  }

  // User-Agent comes before Referer here, but the expected description has them sorted.
  static constexpr char kHopperFormat[] =
      R"({"extension": ".mp4", "url": "https://cdn.example/master.m3u8", "length": "0",
          "http_headers": {"User-Agent": "Test <1>", "Referer": "https://page.example/"}})";

  // Tests that expect no plug-in call check that this file does not exist, so nothing here may
  // create it.
  const std::string log_ = dir_.path() + "/plugin.log";
  int stream_pages_ = 0;
};

TEST_F(EnginePluginTest, QueuedSegmentedStreamIsHandedToTheLibraryStoppedAndStartedAgain) {
  InstallTestPlugin(bin_, "hopper", "libhopper");
  ASSERT_TRUE(StartEngine());
  std::optional<rpc::MediaItem> item = AddResolvedAndWaiting(StreamPage("m3u8", kHopperFormat));
  ASSERT_TRUE(item) << engine_->Stderr();
  const std::string& uuid = item->meta.uuid;
  const std::string added =
      Added("hopper", HopperDescription(*item, "https://cdn.example/master.m3u8"));

  ASSERT_TRUE(Call("DownloadService:add_tasks", StringListArgument({uuid})));
  ASSERT_TRUE(WaitForCalls(2)) << engine_->Stderr();
  EXPECT_THAT(PluginCalls(log_), ElementsAre(added, "hopper_start " + uuid));

  // The stop is awaited before the restart is asked for, which fixes the order of the log. The
  // restart adds the stream again with the same description: 2 calls, 1 stop and 2 more make 5.
  ASSERT_TRUE(Call("DownloadService:pause_tasks", StringListArgument({uuid})));
  ASSERT_TRUE(WaitForCalls(3)) << engine_->Stderr();
  ASSERT_TRUE(Call("DownloadService:start_tasks", StringListArgument({uuid})));
  ASSERT_TRUE(WaitForCalls(5)) << engine_->Stderr();
  EXPECT_THAT(PluginCalls(log_), ElementsAre(added, "hopper_start " + uuid, "hopper_stop " + uuid,
                                             added, "hopper_start " + uuid));
  EXPECT_TRUE(engine_->WaitForStdout("start finish"));
  EXPECT_THAT(engine_->Stderr(), HasSubstr("dll name: libhopper.so"));
}

TEST_F(EnginePluginTest, ProtocolContainingF4mGoesToTheSegmentedStreamLibrary) {
  InstallTestPlugin(bin_, "hopper", "libhopper");
  ASSERT_TRUE(StartEngine());
  // Queued as it is added; it starts once resolved.
  const std::string page = StreamPage("http_dash_segments+f4m", kHopperFormat);
  ASSERT_TRUE(Call("DatabaseService:add_media_by_url", StringArgument(page)));
  std::optional<rpc::MediaItem> added =
      WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == page; });
  ASSERT_TRUE(added) << engine_->Stderr();
  // No start is requested in this test: the record was never paused, so resolving it is enough for
  // the queue to hand it over.
  ASSERT_TRUE(Call("DatabaseService:refresh_medias", StringListArgument({added->meta.uuid})));
  std::optional<rpc::MediaItem> resolved = WaitForItem([&](const rpc::MediaItem& item) {
    return item.meta.uuid == added->meta.uuid && !item.chunks.empty();
  });
  ASSERT_TRUE(resolved) << engine_->Stderr();

  ASSERT_TRUE(WaitForCalls(2)) << engine_->Stderr();
  EXPECT_THAT(
      PluginCalls(log_),
      ElementsAre(Added("hopper", HopperDescription(*resolved, "https://cdn.example/master.m3u8")),
                  "hopper_start " + resolved->meta.uuid));
}

TEST_F(EnginePluginTest, MissingLibraryEndsTheItemWithTheReasonAndCallsNothing) {
  // Only in the engine's working directory, where plug-ins are never loaded
  // from.
  InstallTestPlugin(work_, "hopper", "libhopper");
  ASSERT_TRUE(StartEngine());
  std::optional<rpc::MediaItem> item = AddResolvedAndWaiting(StreamPage("m3u8", kHopperFormat));
  ASSERT_TRUE(item) << engine_->Stderr();
  const std::string uuid = item->meta.uuid;

  ASSERT_TRUE(Call("DownloadService:add_tasks", StringListArgument({uuid})));
  // Waiting for the error status also shows that the load attempt is over, which gives the later
  // check for an absent log its meaning.
  std::optional<rpc::MediaItem> failed = WaitForItem([&](const rpc::MediaItem& pushed) {
    return pushed.meta.uuid == uuid && pushed.status == DownloaderStatus::ERRORS;
  });
  ASSERT_TRUE(failed) << engine_->Stderr();
  EXPECT_THAT(failed->meta.extend_info["error"], HasSubstr(bin_ + "/libhopper.so"));
  EXPECT_TRUE(engine_->WaitForStderr("Load stream plugin failed: " + bin_ + "/libhopper.so"));
  EXPECT_FALSE(std::filesystem::exists(log_)) << "no export was called";
}

TEST_F(EnginePluginTest, RtmpeStreamStartedDirectlyIsHandedToTheRtmpLibrary) {
  InstallTestPlugin(bin_, "rtmp", "libkestrel");
  ASSERT_TRUE(StartEngine());
  std::optional<rpc::MediaItem> item = AddResolvedAndWaiting(
      StreamPage("rtmpe", R"({"extension": ".flv", "protocol": "rtmpe", "length": "0",
          "url": "rtmpe://fms.example/vod?a=1&b=2", "app": "vod", "playpath": "mp4:clip.mp4",
          "port": 1935})"));
  ASSERT_TRUE(item) << engine_->Stderr();
  const std::string& uuid = item->meta.uuid;

  // Started directly, the item gets its rtmp streamer at once.
  ASSERT_TRUE(Call("DownloadService:start_tasks", StringListArgument({uuid})));
  ASSERT_TRUE(WaitForCalls(2)) << engine_->Stderr();
  const std::string description =
      R"({"connection":{"app":"vod","media":"","pageUrl":")" + item->meta.page +
      R"(","swfUrl":"","tcUrl":"rtmpe://fms.example/vod?a=1\u0026b=2","ttl":"false"},)" +
      R"("options":{"savePath":")" + EncodeBase64(item->meta.path) + R"(","type":"0"},)" +
      R"("play":{"file":"mp4:clip.mp4","live":"false","start":"0"},"uuid":")" + uuid + R"("})";
  EXPECT_THAT(PluginCalls(log_), ElementsAre(Added("rtmp", description), "rtmp_start " + uuid));
  EXPECT_THAT(engine_->Stderr(), HasSubstr("dll name: libkestrel.so"));
}

TEST_F(EnginePluginTest, OrderlyStopStopsEveryLoadedLibraryOnce) {
  InstallTestPlugin(bin_, "hopper", "libhopper");
  InstallTestPlugin(bin_, "rtmp", "libkestrel");
  ASSERT_TRUE(StartEngine());
  std::vector<std::string> uuids;
  for (int i = 0; i < 2; ++i) {
    std::optional<rpc::MediaItem> item = AddResolvedAndWaiting(StreamPage("m3u8", kHopperFormat));
    ASSERT_TRUE(item) << engine_->Stderr();
    uuids.push_back(item->meta.uuid);
  }
  // Two tasks of the segmented-stream library; the rtmp library is never
  // loaded.
  ASSERT_TRUE(Call("DownloadService:start_tasks", StringListArgument(uuids)));
  // Two tasks with an add and a start each give 2 x 2 = 4 entries. This is a minimum, so extra
  // entries from the queue do no harm.
  ASSERT_TRUE(WaitForCalls(4)) << engine_->Stderr();

  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(), 0) << engine_->Stderr();
  // Once, before the services stop; stopping them then pauses the tasks,
  // and nothing starts after it. (The queue may have paused and started a
  // task again before, to keep to its limit.)
  const std::vector<std::string> calls = PluginCalls(log_);
  auto stop_all = std::find(calls.begin(), calls.end(), "hopper_stop_all");
  // This has to stop the test when nothing is found, since stop_all + 1 below would then step past
  // the end.
  ASSERT_NE(stop_all, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hopper_stop_all"), 1);
  // The trailing space matters: it accepts "hopper_stop " followed by a uuid but not
  // "hopper_stop_all" or a start. An empty remainder passes too.
  EXPECT_THAT(std::vector<std::string>(stop_all + 1, calls.end()), Each(StartsWith("hopper_stop ")))
      << ::testing::PrintToString(calls);
}

TEST_F(EnginePluginTest, OrderlyStopWithoutLoadedLibrariesCallsNothing) {
  InstallTestPlugin(bin_, "hopper", "libhopper");
  ASSERT_TRUE(StartEngine());
  // A record of a segmented stream, never started.
  ASSERT_TRUE(AddResolvedAndWaiting(StreamPage("m3u8", kHopperFormat))) << engine_->Stderr();

  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->WaitForExit(), 0) << engine_->Stderr();
  // Checked only after the exit, so a call made during shutdown would also have left a log. The
  // library is installed where it can be loaded, so its absence cannot explain the silence.
  EXPECT_FALSE(std::filesystem::exists(log_)) << "no export was called";
}

}  // namespace
}  // namespace strandway::testing
