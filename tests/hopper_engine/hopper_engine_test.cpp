// HLS downloads as a user runs them: `strandway` commands against the real
// engine, with the real resolver and the real segmented-stream plug-in
// beside it, of streams that ffmpeg makes and a local web server serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/command_line_fixture.h"
#include "support/engine_process.h"
#include "support/hls_http_server.h"
#include "support/hls_stream_maker.h"
#include "support/media_probe.h"
#include "support/poll.h"
#include "support/private_mounts.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// Short waits, so that retries and stalls take milliseconds; the plug-in
// reads them from the engine's environment too.
constexpr char kTimings[] = "STRANDWAY_TIMINGS=resume_wait=50,stall_limit=2000,poll=100";
// Slow enough that a segment sent at this speed (some 27 KB) is still under
// way seconds later.
constexpr size_t kCrawl = 4000;

// The short identifier `strandway add` printed for its page.
std::string AddedId(const std::string& out) {
  std::smatch match;
  return std::regex_search(out, match, std::regex("Added ([0-9a-f]{8})")) ? match[1].str() : "";
}

// The numbers N of the complete segment files Seg_N.ts in `folder`.
std::set<size_t> CompleteSegments(const std::string& folder) {
  static const std::regex kName("Seg_([0-9]+)\\.ts");
  std::set<size_t> numbers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, kName)) numbers.insert(std::stoul(match[1].str()));
  }
  return numbers;
}

bool HasPartFile(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".part") return true;
  }
  return false;
}

class HopperEngineTest : public CommandLineFixture {
 protected:
  HopperEngineTest() { engine_environment_ = {kTimings}; }

  void SetUp() override {
    if (!HlsStreamMaker::ToolsFound()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the streams and to read the files";
    }
    fs::create_directories(web_);
    InstallEngine();
    fs::copy_file(STRANDWAY_HOPPER_PLUGIN, bin_ + "/libhopper.so",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(server_.ready());
    StartEngine();
  }

  HlsStream Make(HlsKind kind) {
    std::optional<HlsStream> stream = maker_.Make(kind);
    if (!stream) ADD_FAILURE() << maker_.error();
    return stream.value_or(HlsStream{});
  }

  // Adds the download of `path` on the server without waiting for it; its
  // short identifier.
  std::string Add(const std::string& path) {
    ProgramRun add = Cli({"add", server_.Url(path)});
    EXPECT_EQ(add.exit_status, 0) << add.out << add.err;
    const std::string id = AddedId(add.out);
    EXPECT_FALSE(id.empty()) << add.out;
    return id;
  }

  // `file` is an MP4 of one video and one audio stream whose duration is
  // within `tolerance` of `duration`.
  void ExpectMp4(const std::string& file, double duration, double tolerance) {
    std::string error;
    std::optional<MediaProbe> probe = ProbeMedia(file, work_, &error);
    ASSERT_TRUE(probe) << error << "\n" << engine_->Stderr();
    EXPECT_THAT(probe->format, HasSubstr("mp4"));
    EXPECT_NEAR(probe->duration, duration, tolerance);
    EXPECT_THAT(probe->stream_types, UnorderedElementsAre("video", "audio"));
  }

  // Starts downloading the plain stream with its last two segments sent at a
  // crawl, and waits until the first four are complete and the last two
  // under way; the download's identifier.
  std::string DownloadUntilTheLastTwoSegments(const HlsStream& stream) {
    const std::vector<HlsStream::Resource>& segments = stream.resources;
    if (segments.size() != 6) {
      ADD_FAILURE() << "the plain stream has " << segments.size() << " segments, not 6";
      return "";
    }
    server_.SetSpeed(segments[4].path, kCrawl);
    server_.SetSpeed(segments[5].path, kCrawl);
    const std::string id = Add(stream.playlist);
    EXPECT_TRUE(PollUntil(
        [&] {
          return CompleteSegments(plain_tmp_).size() >= 4 &&
                 !server_.Requests(segments[5].path).empty();
        },
        30s))
        << Cli({"ls"}).out << engine_->Stderr();
    // Nothing lies under the file's name until the segments are joined.
    EXPECT_FALSE(fs::exists(work_ + "/plain.mp4"));
    return id;
  }

  // Starts the download `id` again at full speed and waits until it has made
  // its file: every segment that was complete before, in `complete`, was
  // asked for once only, and the segment folder is gone.
  void StartAndFinish(const std::string& id, const HlsStream& stream,
                      const std::set<size_t>& complete) {
    for (const HlsStream::Resource& segment : stream.resources) server_.SetSpeed(segment.path, 0);
    ProgramRun start = Cli({"start", id});
    ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
    ASSERT_TRUE(LsShows(id + "  FINISHED")) << Cli({"ls"}).out << engine_->Stderr();
    ExpectMp4(work_ + "/plain.mp4", maker_.source_duration(), 0.1);
    for (size_t number : complete) {
      EXPECT_EQ(server_.Requests(stream.resources[number - 1].path).size(), 1u)
          << "segment " << number << " was complete, yet asked for again";
    }
    EXPECT_FALSE(fs::exists(plain_tmp_));
    EXPECT_FALSE(fs::exists(work_ + "/plain.mp4.joining"));
    EXPECT_FALSE(fs::exists(work_ + "/plain.mp4.part")) << "the name's reservation is left";
  }

  const std::string web_ = dir_.path() + "/web";
  // The segment folder of the plain stream's download.
  const std::string plain_tmp_ = work_ + "/plain.mp4_tmp";
  HlsStreamMaker maker_{web_};
  HlsHttpServer server_{web_};
};

struct KindCase {
  HlsKind kind;
  const char* name;
  const char* file;  // the file the download makes, named after the stream's folder
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class HopperKindTest : public HopperEngineTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(HopperKindTest, AddWaitMakesAnMp4OfTheSource) {
  const HlsStream stream = Make(GetParam().kind);
  ASSERT_FALSE(HasFailure());

  ProgramRun add = Cli({"add", "--wait", server_.Url(stream.playlist)});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
  EXPECT_THAT(add.out, HasSubstr("FINISHED"));
  ExpectMp4(work_ + "/" + GetParam().file, maker_.source_duration(), 0.1);
  EXPECT_FALSE(fs::exists(work_ + "/" + GetParam().file + "_tmp"));

  // Every key, init section and segment of the stream was asked for once,
  // with its byte range, and nothing of the variants not taken.
  std::set<std::string> paths;
  for (const HlsStream::Resource& resource : stream.resources) paths.insert(resource.path);
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const HlsStream::Resource& resource : stream.resources) {
    wanted.emplace_back(resource.path, resource.range);
  }
  std::vector<std::pair<std::string, std::string>> asked;
  for (const HlsHttpServer::Request& request : server_.Requests()) {
    if (paths.count(request.path) > 0) asked.emplace_back(request.path, request.range);
    for (const std::string& folder : stream.untouched) {
      EXPECT_NE(request.path.rfind(folder, 0), 0u) << "asked for " << request.path;
    }
  }
  EXPECT_THAT(asked, UnorderedElementsAreArray(wanted));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HopperKindTest,
    ::testing::Values(KindCase{HlsKind::kPlainTs, "PlainTs", "plain.mp4"},
                      KindCase{HlsKind::kVariants, "BestOfThreeVariants", "variants.mp4"},
                      KindCase{HlsKind::kAes128, "Aes128", "aes.mp4"},
                      KindCase{HlsKind::kFmp4, "Fmp4WithMap", "fmp4.mp4"},
                      KindCase{HlsKind::kByteRange, "ByteRanges", "range.mp4"},
                      KindCase{HlsKind::kSeparateAudio, "SeparateAudio", "split.mp4"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST_F(HopperEngineTest, ADownloadsChoiceTakesTheBestVariantWithinItsCapOrOnlyItsAudio) {
  const HlsStream stream = Make(HlsKind::kVariants);
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::vector<std::string> choice;
    std::string file;
    std::string status;
    int height;               // 0: no video
    std::string only_folder;  // the one variant asked for
  };
  const Case cases[] = {
      {{"--quality", "200"}, "variants.mp4", "FINISHED", 120, "/variants/mid/"},
      {{"--audio", "mp3"}, "variants.mp3", "CONVERTED", 0, "/variants/high/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const size_t asked_before = server_.Requests().size();
    // The same stream each time, with another choice: a download of its own.
    std::vector<std::string> args = {"add", "--wait", "--again"};
    args.insert(args.end(), c.choice.begin(), c.choice.end());
    args.push_back(server_.Url(stream.playlist));
    ProgramRun add = Cli(args);
    ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
    EXPECT_THAT(add.out, HasSubstr(c.status));
    std::string error;
    std::optional<MediaProbe> probe = ProbeMedia(work_ + "/" + c.file, work_, &error);
    ASSERT_TRUE(probe) << error;
    EXPECT_NEAR(probe->duration, maker_.source_duration(), 0.5);
    EXPECT_EQ(probe->height, c.height);
    if (c.height == 0) {
      EXPECT_EQ(probe->format, "mp3");
      EXPECT_THAT(probe->stream_types, ::testing::ElementsAre("audio"));
    }
    const std::vector<HlsHttpServer::Request> asked = server_.Requests();
    for (size_t i = asked_before; i < asked.size(); ++i) {
      const HlsHttpServer::Request& request = asked[i];
      for (const char* folder : {"/variants/low/", "/variants/mid/", "/variants/high/"}) {
        if (folder == c.only_folder) continue;
        EXPECT_NE(request.path.rfind(folder, 0), 0u) << "asked for " << request.path;
      }
    }
    EXPECT_FALSE(fs::exists(work_ + "/" + c.file + ".source.part"));
    EXPECT_FALSE(fs::exists(work_ + "/" + c.file + ".out.part"));
  }
}

// A link to a DASH manifest goes to the plug-in, which takes the highest of
// its two video representations with its audio: each of their segments once,
// nothing of the lower one.
TEST_F(HopperEngineTest, ADashManifestLinkMakesAnMp4OfItsHighestVideoWithAudio) {
  std::optional<HlsStream> dash = maker_.MakeDash(DashKind::kNumber);
  ASSERT_TRUE(dash) << maker_.error();
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) names.insert(entry.path().string());
    return names;
  }();

  ProgramRun add = Cli({"add", "--wait", server_.Url(dash->playlist)});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
  EXPECT_THAT(add.out, HasSubstr("FINISHED"));
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(work_)) {
    const std::string path = entry.path().string();
    if (before.count(path) == 0 && entry.path().extension() == ".mp4") made.push_back(path);
  }
  ASSERT_EQ(made.size(), 1u) << add.out;
  std::string error;
  std::optional<MediaProbe> probe = ProbeMedia(made[0], work_, &error);
  ASSERT_TRUE(probe) << error << "\n" << engine_->Stderr();
  EXPECT_EQ(probe->height, 720);
  EXPECT_THAT(probe->stream_types, UnorderedElementsAre("video", "audio"));
  EXPECT_NEAR(probe->duration, maker_.dash_duration(), 0.5);
  EXPECT_FALSE(fs::exists(made[0] + "_tmp"));

  // Every init section and segment of the 720-line video and of the audio
  // once (but the last audio segment, which ffmpeg writes beyond the
  // manifest's end), nothing of the 360-line video.
  std::multiset<std::string> wanted;
  for (const HlsStream::Resource& resource : dash->resources) wanted.insert(resource.path);
  std::multiset<std::string> asked;
  for (const HlsHttpServer::Request& request : server_.Requests()) {
    if (wanted.count(request.path) > 0) asked.insert(request.path);
    for (const std::string& prefix : dash->untouched) {
      EXPECT_NE(request.path.rfind(prefix, 0), 0u) << "asked for " << request.path;
    }
  }
  for (const std::string& path : wanted) {
    EXPECT_LE(asked.count(path), 1u) << path << " was asked for again";
    if (path.find("stream0") != std::string::npos) {
      EXPECT_EQ(asked.count(path), 1u) << path;
    }
  }
  EXPECT_GE(asked.size(), wanted.size() - 1);
}

TEST_F(HopperEngineTest, PauseMidStreamThenStartFetchesOnlyWhatWasMissing) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  const std::string id = DownloadUntilTheLastTwoSegments(stream);
  ASSERT_FALSE(HasFailure());

  ProgramRun pause = Cli({"pause", id});
  ASSERT_EQ(pause.exit_status, 0) << pause.out << pause.err;
  EXPECT_THAT(pause.out, HasSubstr("Paused " + id));
  // The transfers under way end, their partial files with them, and so
  // does the join that was reading the segments as they came.
  EXPECT_TRUE(PollUntil(
      [&] { return !HasPartFile(plain_tmp_) && !fs::exists(plain_tmp_ + "/joined.joining"); },
      10s));
  // Nothing lies under the target's name.
  const std::string target = work_ + "/plain.mp4";
  EXPECT_FALSE(fs::exists(target));
  const std::set<size_t> complete = CompleteSegments(plain_tmp_);
  EXPECT_EQ(complete, (std::set<size_t>{1, 2, 3, 4}));
  EXPECT_TRUE(LsShows(id + "  PAUSE", 10s)) << Cli({"ls"}).out;

  StartAndFinish(id, stream, complete);
}

TEST_F(HopperEngineTest, KilledEngineResumesTheDownloadAfterARestart) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  const std::string id = DownloadUntilTheLastTwoSegments(stream);
  ASSERT_FALSE(HasFailure());

  engine_->Signal(SIGKILL);
  ASSERT_TRUE(engine_->WaitForExit().has_value());
  const std::set<size_t> complete = CompleteSegments(plain_tmp_);
  EXPECT_EQ(complete, (std::set<size_t>{1, 2, 3, 4}));
  StartEngine();
  ASSERT_FALSE(HasFailure());

  StartAndFinish(id, stream, complete);
}

TEST_F(HopperEngineTest, ASegmentAnswering404FailsTheDownloadNamingIt) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  const std::string missing = stream.resources.at(2).path;
  server_.Fail(missing, 404);

  ProgramRun add = Cli({"add", "--wait", server_.Url(stream.playlist)});
  EXPECT_NE(add.exit_status, 0) << add.out << add.err;
  EXPECT_THAT(add.out, ::testing::ContainsRegex("ERRORS .*segment 3 of 6.*404"));
  EXPECT_THAT(add.out, HasSubstr("1 of 1 download failed."));

  // Asked three times, waiting longer each time: the engine's resume wait
  // (50 ms), then twice that; nowhere near the default wait of a second.
  const std::vector<HlsHttpServer::Request> asked = server_.Requests(missing);
  ASSERT_EQ(asked.size(), 3u);
  const auto first_wait = asked[1].at - asked[0].at;
  const auto second_wait = asked[2].at - asked[1].at;
  EXPECT_GE(first_wait, 50ms);
  EXPECT_GE(second_wait, 100ms);
  EXPECT_LT(second_wait, 1000ms);
}

TEST_F(HopperEngineTest, ASegmentThatIsAnHtmlPageFailsTheDownloadNamingIt) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  // Served with 200, as a server that answers with an error page does.
  const std::string page = stream.resources.at(2).path;
  std::ofstream(web_ + page, std::ios::trunc)
      << "<!DOCTYPE html><html><body>Please try again later</body></html>\n";

  ProgramRun add = Cli({"add", "--wait", server_.Url(stream.playlist)});
  EXPECT_NE(add.exit_status, 0) << add.out << add.err;
  EXPECT_THAT(add.out, ::testing::ContainsRegex("ERRORS .*segment 3 of 6"));
  EXPECT_THAT(add.out, HasSubstr(server_.Url(page)));
  EXPECT_THAT(add.out, HasSubstr("1 of 1 download failed."));
  EXPECT_EQ(server_.Requests(page).size(), 3u);
  // Nothing with a gap in it was made.
  const std::string target = work_ + "/plain.mp4";
  EXPECT_TRUE(!fs::exists(target) || fs::file_size(target) == 0);
}

TEST_F(HopperEngineTest, APlaylistNamingALocalFileIsRefusedUnread) {
  fs::create_directories(web_ + "/evil");
  std::ofstream(web_ + "/evil/index.m3u8") << "#EXTM3U\n"
                                              "#EXT-X-TARGETDURATION:1\n"
                                              "#EXTINF:1.0,\n"
                                              "seg_0.ts\n"
                                              "#EXTINF:1.0,\n"
                                              "file:///etc/passwd\n"
                                              "#EXT-X-ENDLIST\n";

  ProgramRun add = Cli({"add", "--wait", server_.Url("/evil/index.m3u8")});
  EXPECT_NE(add.exit_status, 0) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("ERRORS"));
  // Refused as a whole: not even its web segment was asked for.
  EXPECT_TRUE(server_.Requests("/evil/seg_0.ts").empty());
  // And nowhere in the engine's folder is a line of the local file.
  std::string first_line;
  std::getline(std::ifstream("/etc/passwd"), first_line);
  ASSERT_FALSE(first_line.empty());
  for (const auto& entry : fs::recursive_directory_iterator(work_)) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(ReadFile(entry.path().string()), ::testing::Not(HasSubstr(first_line)))
          << entry.path();
    }
  }
}

TEST_F(HopperEngineTest, APageThatEmbedsAStreamIsDownloadedThroughThePlugIn) {
  if (FindProgram("yt-dlp").empty()) GTEST_SKIP() << "yt-dlp is not installed";
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  std::ofstream(web_ + "/plain/watch.html")
      << "<html><head><title>Stream page</title></head><body><video controls><source src=\""
      << stream.playlist << "\" type=\"application/x-mpegURL\"></video></body></html>";

  ProgramRun add = Cli({"add", "--wait", server_.Url("/plain/watch.html")}, 120s);
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
  // Named after the page, joined from the stream's segments by the plug-in.
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(work_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Stream page", 0) == 0) made.push_back(name);
  }
  ASSERT_EQ(made.size(), 1u) << add.out;
  EXPECT_EQ(fs::path(made[0]).extension(), ".mp4");
  ExpectMp4(work_ + "/" + made[0], maker_.source_duration(), 0.1);
  EXPECT_FALSE(server_.Requests(stream.resources.back().path).empty());
}

TEST_F(HopperEngineTest, ALiveStreamPausedBecomesAnMp4OfWhatWasRecorded) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  // A window of three segments moving on by one a second, without an end.
  ASSERT_TRUE(
      server_.ServeLive("/plain/live.m3u8", stream.playlist, HlsHttpServer::Live{2, 1000ms, 3}));
  const std::string id = Add("/plain/live.m3u8");
  ASSERT_FALSE(id.empty());
  const std::string folder = work_ + "/live.mp4_tmp";
  ASSERT_TRUE(PollUntil([&] { return CompleteSegments(folder).size() >= 4; }, 30s))
      << Cli({"ls"}).out << engine_->Stderr();

  ProgramRun pause = Cli({"pause", id});
  ASSERT_EQ(pause.exit_status, 0) << pause.out << pause.err;
  ASSERT_TRUE(LsShows(id + "  FINISHED")) << Cli({"ls"}).out << engine_->Stderr();

  ASSERT_TRUE(engine_->WaitForStderr(" live segments"));
  std::smatch match;
  const std::string log = engine_->Stderr();
  ASSERT_TRUE(std::regex_search(log, match, std::regex("recorded ([0-9]+) live segments")));
  const int recorded = std::stoi(match[1].str());
  EXPECT_GE(recorded, 3);
  // Segments of one second each.
  ExpectMp4(work_ + "/live.mp4", recorded, 0.5);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HopperEngineTest, ALivePlaylistThatStopsGrowingEndsAsAPausedRecording) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  // The same segments under a target duration of 0.1 s: the playlist, which
  // lists every segment after 1.5 s, has ended 1 s after that.
  std::string vod = ReadFile(web_ + stream.playlist);
  vod = std::regex_replace(vod, std::regex("#EXT-X-TARGETDURATION:[0-9.]+"),
                           "#EXT-X-TARGETDURATION:0.1");
  std::ofstream(web_ + "/plain/short.m3u8") << vod;
  // The first segment takes longer to arrive than that bound, while the
  // playlist grows.
  const std::string first = stream.resources.at(0).path;
  server_.SetSpeed(first, fs::file_size(web_ + first) * 2 / 3);
  ASSERT_TRUE(server_.ServeLive("/plain/stalled.m3u8", "/plain/short.m3u8",
                                HlsHttpServer::Live{1, 300ms, 0}));
  const std::string id = Add("/plain/stalled.m3u8");
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(LsShows(id + "  FINISHED", 20s)) << Cli({"ls"}).out << engine_->Stderr();
  EXPECT_THAT(engine_->Stderr(), HasSubstr("no new segment for 1000 ms"));
  ASSERT_TRUE(engine_->WaitForStderr("recorded 6 live segments")) << engine_->Stderr();
  ExpectMp4(work_ + "/stalled.mp4", maker_.source_duration(), 0.5);
  EXPECT_FALSE(fs::exists(work_ + "/stalled.mp4_tmp"));
}

// The engine's working folder, which holds its movie folder, on a tmpfs of
// 16 MiB in a mount namespace of the test's own.
class HopperSmallDiskTest : public HopperEngineTest {
 protected:
  void SetUp() override {
    if (!HlsStreamMaker::ToolsFound()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the streams and to read the files";
    }
    if (!EnterPrivateMounts()) GTEST_SKIP() << "mounting needs root: " << std::strerror(errno);
    fs::create_directories(work_);
    disk_.emplace(TestMount::Tmpfs(work_, "16m"));
    if (!disk_->ok() && (errno == EPERM || errno == EACCES)) {
      GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
    }
    ASSERT_TRUE(disk_->ok()) << std::strerror(errno);
    HopperEngineTest::SetUp();
  }

  std::optional<TestMount> disk_;  // goes after the engine has stopped
};

// A stream estimated larger than the disk fails before its segments are
// written, by its bit rate before any, by its first segment's size before
// the second; on its first start, when the engine knows no length of it.
TEST_F(HopperSmallDiskTest, AStreamEstimatedLargerThanTheDiskFailsBeforeItsSegmentsAreWritten) {
  const HlsStream stream = Make(HlsKind::kPlainTs);
  ASSERT_FALSE(HasFailure());
  fs::create_directories(web_ + "/room");
  // 800 Mbit/s for the six seconds of the plain stream: some 600 MB.
  std::ofstream(web_ + "/room/bitrate.m3u8")
      << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000000,RESOLUTION=160x120\n"
      << server_.Url(stream.playlist) << "\n";
  // Its first segment listed 3,000 times: some 80 MB by the first's size.
  const std::string first = stream.resources.at(0).path;
  {
    std::ofstream many(web_ + "/room/many.m3u8");
    many << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 3000; ++i) many << "#EXTINF:1.0,\n" << server_.Url(first) << "\n";
    many << "#EXT-X-ENDLIST\n";
  }
  struct Case {
    const char* playlist;
    const char* file;
    const char* estimate;
    size_t first_asked;  // how often the first segment was asked for
    std::set<size_t> written;
  };
  const std::vector<Case> cases = {
      {"/room/bitrate.m3u8", "bitrate.mp4", "the stream's bit rate", 0, {}},
      {"/room/many.m3u8", "many.mp4", "the size of its segments", 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist);
    const size_t asked_before = server_.Requests(first).size();
    const auto began = std::chrono::steady_clock::now();
    ProgramRun add = Cli({"add", "--wait", server_.Url(c.playlist)});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_NE(add.exit_status, 0) << add.out << add.err;
    EXPECT_THAT(add.out, ::testing::ContainsRegex(
                             "ERRORS.*This download needs [0-9.]+ MiB more \\(an estimate from " +
                             std::string(c.estimate) + "\\); [0-9.]+ [KM]iB are free on " + work_ +
                             "\\. Free some space, then start it again\\."))
        << add.out << engine_->Stderr();
    EXPECT_EQ(server_.Requests(first).size() - asked_before, c.first_asked);
    EXPECT_EQ(CompleteSegments(work_ + "/" + c.file + "_tmp"), c.written);
    EXPECT_FALSE(HasPartFile(work_ + "/" + c.file + "_tmp"));
    EXPECT_FALSE(fs::exists(work_ + "/" + c.file));
  }
  // Nothing of the plain stream's other segments was asked for.
  for (size_t i = 1; i < stream.resources.size(); ++i) {
    EXPECT_TRUE(server_.Requests(stream.resources[i].path).empty()) << stream.resources[i].path;
  }
}

}  // namespace
}  // namespace strandway::testing
