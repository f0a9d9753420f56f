// Whole downloads by the plug-in's task, of streams that ffmpeg makes and a
// local web server serves: which variant or representation it takes, and
// the file it makes of it.

#include "hopper/hopper_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/hls_http_server.h"
#include "support/hls_stream_maker.h"
#include "support/media_probe.h"
#include "support/poll.h"
#include "support/scratch_dir.h"

namespace strandway::hopper {
namespace {

namespace fs = std::filesystem;
using strandway::testing::DashKind;
using strandway::testing::HlsHttpServer;
using strandway::testing::HlsKind;
using strandway::testing::HlsStream;
using strandway::testing::HlsStreamMaker;
using strandway::testing::MediaProbe;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// No test here runs two tasks at once, so one uuid serves them all.
constexpr char kUuid[] = "0f4c7d2e-5b6a-4e8f-9c1d-2a3b4c5d6e7f";

// Returns the bytes unchanged, and an empty string if the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file at once, so that the server never sends half of it.
bool WriteFile(const std::string& path, const std::string& text) {
  // Written beside the target, so that the rename stays within one file system, where it replaces
  // the old file in a single step.
  const std::string part = path + ".new";
  {
    // The inner block closes the stream before the file is renamed.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Writes may sit in the stream's buffer, so an error such as a full disk can first show when
    // it is flushed. The old file is then still in place.
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::rename(part, path, error);
  return !error;
}

// Gives each test a scratch folder with a web root, which the maker fills and the server serves,
// and an output folder for the downloads.
class HopperTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HlsStreamMaker::ToolsFound()) {
      // Skipping in SetUp keeps the test body from running, so the tests need no check of their
      // own for the tools.
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the streams and to read the files";
    }
    fs::create_directories(web_);
    fs::create_directories(out_);
    ASSERT_TRUE(server_.ready());
  }

  // Runs the download of the address path `path` into `out_`/`file` with
  // this selection to its end; how it ended.
  Status Download(const std::string& path, const std::string& file, const std::string& bitrate,
                  int max_height, const std::string& audio = "") {
    TaskDescription task;
    task.uuid = kUuid;
    task.url = server_.Url(path);
    task.path = out_ + "/" + file;
    task.bitrate = bitrate;
    task.max_height = max_height;
    task.audio = audio;
    HopperTask hopper(task, nullptr);
    hopper.Begin();
    // Polls instead of joining straight away, so that a download that hangs becomes an error
    // status and does not block the whole run.
    if (!strandway::testing::PollUntil([&] { return hopper.Finished(); }, 60s)) {
      // The task is a local, so even after a timeout it is stopped and joined before it goes out
      // of scope.
      hopper.Stop(HopperTask::StopKind::kShutdown);
      hopper.Join();
      return Status::Error("the download did not end within a minute");
    }
    // The outcome is read after the join, when the task's work is over.
    hopper.Join();
    return hopper.Outcome();
  }

  // Uses a non-fatal check because fatal ones need a function that returns void. If the file
  // cannot be read, an empty probe comes back and the caller's checks fail on it.
  MediaProbe Probe(const std::string& file) {
    std::string error;
    std::optional<MediaProbe> probe =
        strandway::testing::ProbeMedia(out_ + "/" + file, dir_.path(), &error);
    EXPECT_TRUE(probe) << error;
    return probe.value_or(MediaProbe{});
  }

  // The paths asked for that begin with `prefix`.
  std::set<std::string> Asked(const std::string& prefix) const {
    // A set, so a path that was fetched twice counts once; tests that care about repeats count the
    // requests themselves. It covers everything since the server started, not just the latest
    // download.
    std::set<std::string> paths;
    for (const HlsHttpServer::Request& request : server_.Requests()) {
      // rfind with position 0 tries a match at the start alone, which makes it a test for the
      // prefix.
      if (request.path.rfind(prefix, 0) == 0) paths.insert(request.path);
    }
    return paths;
  }

  // The order of these members matters: both folder names are built from dir_, and the maker and
  // the server from web_. Destruction runs the other way, so the server is gone before the scratch
  // folder is.
  strandway::testing::ScratchDir dir_;
  const std::string web_ = dir_.path() + "/web";
  const std::string out_ = dir_.path() + "/out";
  HlsStreamMaker maker_{web_};
  HlsHttpServer server_{web_};
};

// Lowers the height cap step by step over a master playlist with several variants, and checks both
// the file made and the folders the server was asked for.
TEST_F(HopperTaskTest, BestOfAMasterIsItsHighestVariantWithinTheCapAndTheSharedAudio) {
  std::optional<HlsStream> stream = maker_.Make(HlsKind::kVariantsSeparateAudio);
  ASSERT_TRUE(stream) << maker_.error();

  struct Case {
    int max_height;
    int height;         // of the file made
    const char* taken;  // the variant's folder
  };
  // A cap of 0 means none, so 240 lines win. 120 takes the variant of exactly that height, as the
  // cap is inclusive. 100 falls to the 72-line one, and 50, below all of them, still takes the
  // lowest instead of failing.
  const Case cases[] = {{0, 240, "/abr/high/"},
                        {120, 120, "/abr/mid/"},
                        {100, 72, "/abr/low/"},
                        {50, 72, "/abr/low/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("height cap " + std::to_string(c.max_height));
    const std::string file = "abr" + std::to_string(c.max_height) + ".mp4";
    // The server's list grows over all the rounds; this index marks where the requests of this one
    // begin.
    const size_t asked_before = server_.Requests().size();
    Status done = Download(stream->playlist, file, "best", c.max_height);
    ASSERT_TRUE(done.ok()) << done.message();
    const MediaProbe probe = Probe(file);
    EXPECT_EQ(probe.height, c.height);
    EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
    EXPECT_NEAR(probe.duration, maker_.source_duration(), 0.1);
    std::set<std::string> folders;
    const std::vector<HlsHttpServer::Request> requests = server_.Requests();
    for (size_t i = asked_before; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      // Keeps the path up to and including its last slash, so "/abr/high/seg1.ts" would count as
      // "/abr/high/".
      folders.insert(path.substr(0, path.rfind('/') + 1));
    }
    // An exact comparison: asking for anything in another variant's folder, even for its playlist
    // alone, fails the round.
    EXPECT_EQ(folders, (std::set<std::string>{"/abr/", c.taken, "/abr/audio/"}));
  }
}

// The same test runs for both ways of addressing segments by template, listed at the end. Byte
// ranges within a single file have a test of their own, because their requests look different.
class HopperDashTest : public HopperTaskTest, public ::testing::WithParamInterface<DashKind> {};

TEST_P(HopperDashTest, BestIsTheHighestVideoJoinedWithTheAudioAndTheCapTakesTheLowerOne) {
  std::optional<HlsStream> stream = maker_.MakeDash(GetParam());
  ASSERT_TRUE(stream) << maker_.error();
  const std::string folder = stream->playlist.substr(0, stream->playlist.rfind('/') + 1);
  std::set<std::string> wanted;
  // The paths the maker expects a download to need; the requests are held against them below.
  for (const HlsStream::Resource& resource : stream->resources) wanted.insert(resource.path);

  Status best = Download(stream->playlist, "best.mp4", "best", 0);
  ASSERT_TRUE(best.ok()) << best.message();
  MediaProbe probe = Probe("best.mp4");
  EXPECT_EQ(probe.height, 720);
  EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
  EXPECT_NEAR(probe.duration, maker_.dash_duration(), 0.5);
  std::set<std::string> asked = Asked(folder);
  // The manifest is in the same folder but is no media resource, so it is taken out before the
  // comparison.
  asked.erase(stream->playlist);
  // Every init section and segment of the 720-line video and of the audio,
  // the last audio segment that ffmpeg writes beyond the manifest's end
  // aside, and nothing of the 360-line one.
  for (const std::string& path : asked) {
    EXPECT_EQ(wanted.count(path), 1u) << "asked for " << path;
  }
  // Two init sections, four video segments and four audio segments. A lower bound, since the loop
  // above already bars paths outside the wanted ones.
  EXPECT_GE(asked.size(), 2u + 4u + 4u);
  for (const std::string& path : asked) {
    for (const std::string& prefix : stream->untouched) {
      EXPECT_NE(path.rfind(prefix, 0), 0u) << "asked for " << path;
    }
  }
  // The working folder beside the target must be gone once the file is made.
  EXPECT_FALSE(fs::exists(out_ + "/best.mp4_tmp"));

  const size_t before = server_.Requests().size();
  Status capped = Download(stream->playlist, "capped.mp4", "best", 360);
  ASSERT_TRUE(capped.ok()) << capped.message();
  probe = Probe("capped.mp4");
  EXPECT_EQ(probe.height, 360);
  EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
  EXPECT_NEAR(probe.duration, maker_.dash_duration(), 0.5);
  const std::vector<HlsHttpServer::Request> requests = server_.Requests();
  size_t lower = 0;
  for (size_t i = before; i < requests.size(); ++i) {
    // Stream 0 is the 720-line video and stream 1 the 360-line one. With the cap at 360 no segment
    // of the former may be requested.
    EXPECT_NE(requests[i].path.rfind(folder + "chunk-stream0-", 0), 0u)
        << "asked for " << requests[i].path;
    lower += requests[i].path.rfind(folder + "chunk-stream1-", 0) == 0 ? 1 : 0;
  }
  // Counts requests, not distinct paths, so a segment fetched twice would raise it above four.
  EXPECT_EQ(lower, 4u);
}

// Two manifests describe the same media files, one with a list of segments and one that leaves
// their ranges to the index inside the file. Both must lead to the same choice of streams and to
// partial requests.
TEST_F(HopperTaskTest, DashByteRangesOfOneFileBySegmentListAndBySidxIndex) {
  std::optional<HlsStream> stream = maker_.MakeDash(DashKind::kSingleFile);
  ASSERT_TRUE(stream) << maker_.error();
  for (const char* manifest : {"/dash_single/manifest.mpd", "/dash_single/base.mpd"}) {
    SCOPED_TRACE(manifest);
    const size_t before = server_.Requests().size();
    // Named after the manifest, so that "base.mpd" gives "base.mp4" and the second round cannot
    // pass on the file of the first.
    const std::string file = fs::path(manifest).stem().string() + ".mp4";
    Status done = Download(manifest, file, "best", 0);
    ASSERT_TRUE(done.ok()) << done.message();
    const MediaProbe probe = Probe(file);
    EXPECT_EQ(probe.height, 720);
    EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
    EXPECT_NEAR(probe.duration, maker_.dash_duration(), 0.5);
    // Parts of the 720-line video's file and of the audio's, never the
    // whole of one.
    const std::vector<HlsHttpServer::Request> requests = server_.Requests();
    std::set<std::string> files;
    for (size_t i = before; i < requests.size(); ++i) {
      // The manifest is fetched whole, so the demand for a range does not apply to it.
      if (requests[i].path == manifest) continue;
      files.insert(requests[i].path);
      EXPECT_THAT(requests[i].range, ::testing::StartsWith("bytes=")) << requests[i].path;
    }
    // Stream 1, the lower video, must be absent: not even its index may be read.
    EXPECT_EQ(files, (std::set<std::string>{"/dash_single/manifest-stream0.mp4",
                                            "/dash_single/manifest-stream2.mp4"}));
  }
}

// The manifest `mpd` as a live one that has listed only the first `count`
// segments of each timeline so far.
std::string LiveSoFar(std::string mpd, size_t count) {
  // The short update period makes the task read the manifest again soon, which keeps the test
  // quick.
  mpd = std::regex_replace(mpd, std::regex("type=\"static\""),
                           "type=\"dynamic\" minimumUpdatePeriod=\"PT0.2S\"");
  // "[\s\S]" is used because a dot does not match line breaks in this grammar, and the lazy "*?"
  // stops at the first closing tag, so that each timeline is handled by itself.
  static const std::regex kTimeline("<SegmentTimeline>([\\s\\S]*?)</SegmentTimeline>");
  // Group 2 is the start time, 3 the duration and 5 the repeat count; the first and the last may
  // be missing.
  static const std::regex kEntry("<S( t=\"([0-9]+)\")? d=\"([0-9]+)\"( r=\"([0-9]+)\")? */>");
  std::string out;
  std::smatch timeline;
  while (std::regex_search(mpd, timeline, kTimeline)) {
    out += timeline.prefix().str() + "<SegmentTimeline>";
    // A copy with a name of its own, since the iterator below keeps positions in the string it
    // walks.
    const std::string entries = timeline[1].str();
    uint64_t time = 0;
    size_t listed = 0;
    for (std::sregex_iterator it(entries.begin(), entries.end(), kEntry), end; it != end; ++it) {
      // Without a start time the entry begins where the one before it ended, which `time` already
      // holds.
      if ((*it)[2].matched) time = std::stoull((*it)[2].str());
      const uint64_t duration = std::stoull((*it)[3].str());
      // The attribute counts the repeats after the first segment, so r="3" stands for four
      // segments; hence the "<=" in the loop.
      const uint64_t repeat = (*it)[5].matched ? std::stoull((*it)[5].str()) : 0;
      // Writes each segment as an entry of its own. With a count of 2, an entry with t="0" d="100"
      // r="3" becomes two entries, at 0 and at 100, and the rest is left out.
      for (uint64_t r = 0; r <= repeat && listed < count; ++r, ++listed) {
        out += "<S t=\"" + std::to_string(time) + "\" d=\"" + std::to_string(duration) + "\"/>";
        time += duration;
      }
    }
    out += "</SegmentTimeline>";
    // The match refers to positions in `mpd`, so the rest is copied out before the string is
    // replaced. What came before is already in `out`, and the loop ends when no timeline is left.
    mpd = timeline.suffix().str();
  }
  return out + mpd;
}

// Plays a live stream by rewriting the manifest while the task runs: two segments, then three,
// then the complete static one. The task must pick up what is new at each reading and finish by
// itself at the last. The Download helper does not fit, as it returns only after the end.
TEST_F(HopperTaskTest, ADynamicManifestIsRecordedUntilItBecomesStatic) {
  std::optional<HlsStream> stream = maker_.MakeDash(DashKind::kTime);
  ASSERT_TRUE(stream) << maker_.error();
  const std::string complete = web_ + stream->playlist;
  const std::string vod = ReadFile(complete);
  const std::string live = "/dash_time/live.mpd";
  ASSERT_TRUE(WriteFile(web_ + live, LiveSoFar(vod, 2)));

  TaskDescription task;
  task.uuid = kUuid;
  task.url = server_.Url(live);
  task.path = out_ + "/live.mp4";
  task.bitrate = "best";
  HopperTask hopper(task, nullptr);
  hopper.Begin();
  // Once the first reading's segments are under way, two more are listed,
  // and then the stream ends: the manifest becomes static.
  ASSERT_TRUE(server_.WaitForRequests("/dash_time/chunk-stream0-12800.m4s", 1, 20s));
  // From here on the manifest lists a third segment, still marked as dynamic.
  ASSERT_TRUE(WriteFile(web_ + live, LiveSoFar(vod, 3)));
  // The count includes the very first reading, so two means that the task has come back for the
  // manifest.
  ASSERT_TRUE(server_.WaitForRequests(live, 2, 20s));
  // The complete manifest brings the segments not listed so far and the static type, which is the
  // signal to stop reading again.
  ASSERT_TRUE(WriteFile(web_ + live, vod));
  ASSERT_TRUE(strandway::testing::PollUntil([&] { return hopper.Finished(); }, 30s));
  hopper.Join();
  ASSERT_TRUE(hopper.Outcome().ok()) << hopper.Outcome().message();

  const MediaProbe probe = Probe("live.mp4");
  EXPECT_EQ(probe.height, 720);
  EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
  EXPECT_NEAR(probe.duration, maker_.dash_duration(), 0.5);
  // Every segment of the video and the audio once.
  std::map<std::string, size_t> asked;
  for (const HlsHttpServer::Request& request : server_.Requests()) {
    // Keeps the media segments and leaves out the manifest, which is read several times by design,
    // and the init sections.
    if (request.path.find("/chunk-stream") != std::string::npos) ++asked[request.path];
  }
  size_t video = 0;
  for (const auto& [path, times] : asked) {
    // Each reading lists the older segments again, so a task that forgot what it had fetched would
    // ask for them twice.
    EXPECT_EQ(times, 1u) << path;
    EXPECT_EQ(path.find("chunk-stream1-"), std::string::npos) << path;
    video += path.find("chunk-stream0-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(video, 4u);
  // The four video segments counted above and four of the audio.
  EXPECT_EQ(asked.size(), 8u);
  EXPECT_FALSE(fs::exists(out_ + "/live.mp4_tmp"));
}

// With an audio format chosen, the video must not be fetched at all, and the target holds the
// converted sound. One row covers HLS to mp3, the other DASH to m4a.
TEST_F(HopperTaskTest, AnAudioChoiceFetchesTheAudioAloneAndConvertsIt) {
  std::optional<HlsStream> hls = maker_.Make(HlsKind::kVariantsSeparateAudio);
  ASSERT_TRUE(hls) << maker_.error();
  std::optional<HlsStream> dash = maker_.MakeDash(DashKind::kNumber);
  ASSERT_TRUE(dash) << maker_.error();
  struct Case {
    std::string manifest;
    std::string audio;
    std::string file;
    std::string codec;
    double duration;
    std::string media_folder;  // where the audio's segments are, the only media asked for
  };
  const Case cases[] = {
      {hls->playlist, "mp3", "Tone.mp3", "mp3", maker_.source_duration(), "/abr/audio/"},
      {dash->playlist, "m4a", "Tone.m4a", "aac", maker_.dash_duration(), "/dash_number/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const size_t before = server_.Requests().size();
    Status done = Download(c.manifest, c.file, "best", 0, c.audio);
    ASSERT_TRUE(done.ok()) << done.message();
    const MediaProbe probe = Probe(c.file);
    // Compares the whole list of codecs, so a video stream left in the file would fail as well.
    EXPECT_EQ(probe.codecs, std::vector<std::string>{c.codec});
    // The prober may name a family of formats in one string, so the check looks for the expected
    // name within it.
    EXPECT_THAT(probe.format, ::testing::HasSubstr(c.audio == "mp3" ? "mp3" : "m4a"));
    EXPECT_NEAR(probe.duration, c.duration, 0.5);
    const std::vector<HlsHttpServer::Request> requests = server_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      if (path == c.manifest) continue;
      // For HLS the folder check is enough to rule out the video variants, which are in folders of
      // their own.
      EXPECT_EQ(path.rfind(c.media_folder, 0), 0u) << "asked for " << path;
      // For DASH the audio and the video share a folder, so the best video is ruled out by its
      // stream name.
      EXPECT_EQ(path.find("stream0"), std::string::npos) << "asked for " << path;
    }
    // Neither the joined source, nor the unfinished conversion, nor the working folder may stay
    // behind after success.
    EXPECT_FALSE(fs::exists(out_ + "/" + c.file + ".source.part"));
    EXPECT_FALSE(fs::exists(out_ + "/" + c.file + ".out.part"));
    EXPECT_FALSE(fs::exists(out_ + "/" + c.file + "_tmp"));
  }
}

// Covers a restart after the download was done but the conversion was not. The joined source
// beside the target is used as it is: if converting it fails it is kept for another try, and if it
// succeeds it is removed.
TEST_F(HopperTaskTest, ASourceJoinedBeforeIsConvertedWithoutDownloadingAndKeptWhenThatFails) {
  std::optional<HlsStream> hls = maker_.Make(HlsKind::kVariantsSeparateAudio);
  ASSERT_TRUE(hls) << maker_.error();
  const std::string target = out_ + "/Again.mp3";
  // What a conversion cut short leaves: the joined source, and the engine's
  // empty placeholder at the target.
  std::ofstream(target).flush();
  // Text that cannot be decoded as media makes the first conversion fail.
  ASSERT_TRUE(WriteFile(target + ".source.part", "not a media file"));
  // Taken once, before both runs, so the last check covers the failed one too.
  const size_t before = server_.Requests().size();
  Status failed = Download(hls->playlist, "Again.mp3", "best", 0, "mp3");
  ASSERT_FALSE(failed.ok());
  // The message has to name the file that was kept.
  EXPECT_THAT(failed.message(), ::testing::HasSubstr(".source.part"));
  EXPECT_TRUE(fs::exists(target + ".source.part"));
  // A failed conversion removes its own partial output and leaves the placeholder at the target
  // empty, so no half-made file passes for a result.
  EXPECT_FALSE(fs::exists(target + ".out.part"));
  EXPECT_EQ(fs::file_size(target), 0u);

  // Puts a real media file in the source's place. Overwriting must be allowed, because the failed
  // run kept the old source and copy_file would otherwise throw.
  fs::copy_file(web_ + "/source/source.mp4", target + ".source.part",
                fs::copy_options::overwrite_existing);
  Status converted = Download(hls->playlist, "Again.mp3", "best", 0, "mp3");
  ASSERT_TRUE(converted.ok()) << converted.message();
  EXPECT_EQ(Probe("Again.mp3").codecs, std::vector<std::string>{"mp3"});
  EXPECT_FALSE(fs::exists(target + ".source.part"));
  // An unchanged count means that not even the playlist was read in either run.
  EXPECT_EQ(server_.Requests().size(), before) << "the stream was downloaded again";
}

INSTANTIATE_TEST_SUITE_P(Templates, HopperDashTest,
                         ::testing::Values(DashKind::kNumber, DashKind::kTime),
                         [](const ::testing::TestParamInfo<DashKind>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts no
                           // blanks or dashes and wants each one unique. A third kind added to the
                           // values needs a branch here, or it would share the second name.
                           return info.param == DashKind::kNumber ? "Number" : "TimeAndTimeline";
                         });

}  // namespace
}  // namespace strandway::hopper
