// The plug-in as the engine loads it: the real library, its four exports and
// the error code each leaves behind.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/hls_http_server.h"
#include "support/hls_stream_maker.h"
#include "support/media_http_server.h"
#include "support/media_probe.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"

namespace strandway::hopper {
namespace {

using strandway::testing::FrontEndEvent;
using strandway::testing::FrontEndEvents;
using strandway::testing::MediaHttpServer;
using strandway::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

using AddFunction = void (*)(uintptr_t, uintptr_t);
using TaskFunction = void (*)(uintptr_t);
using StopAllFunction = void (*)();

constexpr char kUuid[] = "5d0c3a8e-1f2b-4c6d-9e7a-0b1c2d3e4f50";

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = ::dlopen(STRANDWAY_HOPPER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    add_ = reinterpret_cast<AddFunction>(::dlsym(library_, "hopper_add"));
    start_ = reinterpret_cast<TaskFunction>(::dlsym(library_, "hopper_start"));
    stop_ = reinterpret_cast<TaskFunction>(::dlsym(library_, "hopper_stop"));
    stop_all_ = reinterpret_cast<StopAllFunction>(::dlsym(library_, "hopper_stop_all"));
    ASSERT_TRUE(add_ && start_ && stop_ && stop_all_);
  }

  // The errno a call leaves, as the engine reads it: cleared before.
  template <class Call>
  int ErrnoOf(Call call) {
    errno = 0;
    call();
    return errno;
  }

  void* library_ = nullptr;
  AddFunction add_ = nullptr;
  TaskFunction start_ = nullptr;
  TaskFunction stop_ = nullptr;
  StopAllFunction stop_all_ = nullptr;
};

TEST_F(ExportsTest, OnlyTheFourFunctionsAreExported) {
  // The engine's own code linked into the library stays its own.
  EXPECT_EQ(::dlsym(library_, "_ZN9strandway15GetReportClientEv"), nullptr);
  EXPECT_EQ(::dlsym(library_, "_ZN9strandway6hopper15GetTaskRegistryEv"), nullptr);
}

// The engine's report port, where the library's tasks report.
constexpr int kEnginePort = 52138;

// Before the test of hopper_stop_all, after which the library starts nothing
// more in this process.
TEST_F(ExportsTest, AnAudioTaskReportsConvertedAndLeavesAnMp3) {
  if (!strandway::testing::HlsStreamMaker::ToolsFound()) {
    GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the stream and to read the file";
  }
  // In the engine's place, recording what the task reports.
  strandway::testing::RecordingFrontEnd engine(kEnginePort);
  ASSERT_TRUE(engine.listening());
  ScratchDir dir;
  strandway::testing::HlsStreamMaker maker(dir.path());
  std::optional<strandway::testing::HlsStream> stream =
      maker.Make(strandway::testing::HlsKind::kPlainTs);
  ASSERT_TRUE(stream) << maker.error();
  strandway::testing::HlsHttpServer server(dir.path());
  ASSERT_TRUE(server.ready());
  const std::string target = dir.path() + "/Tone.mp3";
  const std::string task = R"({"audio":"mp3","headers":null,"pageurl":"","path":")" + target +
                           R"(","selection":{"bitrate":"best"},"url":")" +
                           server.Url(stream->playlist) + R"(","uuid":")" + kUuid + R"("})";

  EXPECT_EQ(ErrnoOf([&] { add_(reinterpret_cast<uintptr_t>(task.data()), task.size()); }), 0);
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>(kUuid)); }), 0);
  auto statuses = [](const FrontEndEvents& events) {
    std::vector<rpc::DownloaderStatus::type> seen;
    for (const FrontEndEvent& event : events) {
      if (event.method == "report_status" && event.uuid == kUuid) {
        seen.push_back(std::get<rpc::DownloaderStatus::type>(event.value));
      }
    }
    return seen;
  };
  ASSERT_TRUE(engine.WaitFor(
      [&](const FrontEndEvents& events) {
        const auto seen = statuses(events);
        return !seen.empty() && seen.back() != rpc::DownloaderStatus::DOWNLOADING;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(statuses(engine.Calls("report_status")),
            (std::vector<rpc::DownloaderStatus::type>{rpc::DownloaderStatus::DOWNLOADING,
                                                      rpc::DownloaderStatus::CONVERTED}));
  std::string error;
  std::optional<strandway::testing::MediaProbe> probe =
      strandway::testing::ProbeMedia(target, dir.path(), &error);
  ASSERT_TRUE(probe) << error;
  EXPECT_EQ(probe->codecs, std::vector<std::string>{"mp3"});
  EXPECT_NEAR(probe->duration, maker.source_duration(), 0.5);
  EXPECT_FALSE(std::filesystem::exists(target + ".source.part"));
  // A start reaps the tasks that have ended (this one names no task): the
  // task's thread is joined before the process ends.
  start_(reinterpret_cast<uintptr_t>("no such task"));
}

TEST_F(ExportsTest, CallsReturnAtOnceAndStopAllEndsARunningTask) {
  MediaHttpServer server;
  ASSERT_TRUE(server.ready());
  MediaHttpServer::File stalled("#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
  stalled.stall_after = 8;  // the playlist never arrives whole
  server.Serve("/index.m3u8", stalled);
  ScratchDir dir;
  const std::string task = R"({"headers":null,"pageurl":"","path":")" + dir.path() +
                           R"(/a.mp4","selection":{"bitrate":"middle"},"url":")" +
                           server.Url("/index.m3u8") + R"(","uuid":")" + kUuid + R"("})";
  const std::string garbage = "{not json";

  EXPECT_EQ(ErrnoOf([&] { add_(reinterpret_cast<uintptr_t>(garbage.data()), garbage.size()); }),
            EINVAL);
  EXPECT_EQ(ErrnoOf([&] { add_(0, 10); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>("no-such-task")); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { stop_(0); }), EINVAL);

  // The description is not zero-terminated: only `length` bytes are read.
  const std::string unterminated = task + "garbage after the end";
  EXPECT_EQ(ErrnoOf([&] { add_(reinterpret_cast<uintptr_t>(unterminated.data()), task.size()); }),
            0);
  Clock::time_point before = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>(kUuid)); }), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(200));
  ASSERT_TRUE(server.WaitForRequests("/index.m3u8", 1));

  before = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { stop_all_(); }), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
  // After the stop nothing starts again.
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>(kUuid)); }), ENOENT);
}

}  // namespace
}  // namespace strandway::hopper
