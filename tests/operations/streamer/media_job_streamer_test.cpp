/*
 * Runs MediaJobStreamer against a local HTTP server and a recording front end, then checks the
 * files left on disk, the requests the server saw and the reports that were made. A record goes
 * through Make(), which binds the streamer's services to the fixture, then Start(), and AwaitEnd()
 * holds the test until the final status is reported and the task has ended. Parts are downloaded
 * beside the final path under names ending in .part, then merged or converted into an .out.part
 * before the final file appears. The base fixture replaces merge and conversion with small
 * functions that tests may swap between runs. A derived fixture leaves those two services unset
 * and works on files made by ffmpeg.
 */
#include "operations/streamer/media_job_streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timings.h"
#include "media/audio_convert.h"
#include "media/media_job.h"
#include "media/stream_merge.h"
#include "models/reserved_file.h"
#include "operations/streamer/media_parts.h"
#include "operations/streamer/part_map.h"
#include "operations/streamer/report_client.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/hls_stream_maker.h"
#include "support/media_http_server.h"
#include "support/media_probe.h"
#include "support/poll.h"
#include "support/private_mounts.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using testing::FrontEndEvent;
using ::testing::HasSubstr;
using testing::MediaHttpServer;

// The one record id used here: the refresh service and Statuses() fail the test if a call carries
// a different one.
constexpr char kUuid[] = "9b2f4c10-5a7e-4d3b-8c21-6e0f1a2b3c4d";

// Gives false once the bound has passed instead of failing the test itself, so callers wrap it in
// ASSERT_TRUE or EXPECT_TRUE.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  return testing::PollUntil(done, bound);
}

// An empty role leaves the kChunkRole entry out altogether, as for the lone chunk of AudioItem();
// the chunks of a pair carry the role by which each part finds its address.
rpc::MediaChunk Chunk(const std::string& url, const std::string& role) {
  rpc::MediaChunk chunk;
  chunk.url = url;
  if (!role.empty()) chunk.extend_info[kChunkRole] = role;
  return chunk;
}

class MediaJobStreamerTest : public ::testing::Test {
 protected:
  MediaJobStreamerTest() {
    Timings fast;
    // Shortened waits keep retries and resumed downloads within the bounds of the tests; they are
    // set before a test makes its streamer.
    fast.retry_wait = 50ms;
    fast.stall_limit = 2s;
    fast.resume_wait = 20ms;
    SetTimings(fast);
    // Needs the port of front_end_, which is already constructed here because it is declared
    // earlier.
    reports_ = std::make_unique<ReportClient>("127.0.0.1", front_end_.port());
    EXPECT_TRUE(reports_->Open());
    EXPECT_TRUE(server_.ready());
    // An ofstream creates a file but not its folder, so the folder must exist before a merge or
    // conversion writes into it.
    std::filesystem::create_directories(scratch_.path() + "/movies");
    // A merge that joins what it was given, and a conversion that marks it.
    merge_ = [](const MergeInput& in, const MediaJob&) {
      // The marks show which input went where, so comparing the whole file catches swapped, cut or
      // mixed streams: 307200 bytes of video and 102400 of audio give 409604 bytes with the two
      // marks. The temporary stream is closed at the end of the statement, so the file is complete
      // before the status is returned.
      std::ofstream(in.out_path, std::ios::binary)
          << "V:" << testing::ReadFile(in.video_path) << "A:" << testing::ReadFile(in.audio_path);
      return Status();
    };
    convert_ = [](const AudioInput& in, const MediaJob&) {
      // The mark is the same whatever output is asked for, so a conversion to M4A also starts with
      // "MP3:" in these tests.
      std::ofstream(in.out_path, std::ios::binary) << "MP3:" << testing::ReadFile(in.source_path);
      return Status();
    };
  }

  // Empty until PairItem() or AudioItem() has been called, and then the path of the last record
  // made.
  std::string path() const { return path_; }

  // A record of a video and an audio stream to merge into a Matroska file.
  rpc::MediaItem PairItem(const std::string& video_url, const std::string& audio_url) {
    path_ = scratch_.path() + "/movies/Title.mkv";
    rpc::MediaItem item = testing::TestResolvedItem(kUuid, "https");
    item.extension = ".mkv";
    item.chunks = {Chunk(video_url, kVideoRole), Chunk(audio_url, kAudioRole)};
    item.meta.path = path_;
    MarkFileReserved(item);
    // The status a stored record has once LazyStreamer has handed it to a concrete streamer.
    item.status = DownloaderStatus::DOWNLOADING;
    return item;
  }

  // A record of one file whose audio is wanted as `format`.
  rpc::MediaItem AudioItem(const std::string& url, const std::string& format = "Mp3") {
    path_ = scratch_.path() + "/movies/Title.mp3";
    rpc::MediaItem item = testing::TestResolvedItem(kUuid, "https");
    item.extension = ".mp3";
    // Without a role the download is neither video nor audio of a pair; its part is the one named
    // .source.part.
    item.chunks = {Chunk(url, "")};
    item.settings.output_format = format;
    item.meta.path = path_;
    MarkFileReserved(item);
    item.status = DownloaderStatus::DOWNLOADING;
    return item;
  }

  // Each service captures the fixture, so a streamer's task must be over before the fixture goes;
  // AwaitEnd() and the waits on Working() see to that. Several streamers may be made over the same
  // record, which is how tests imitate a restart of the engine.
  std::shared_ptr<MediaJobStreamer> Make(const rpc::MediaItem& item) {
    MediaJobStreamer::Services services;
    services.reports = [this]() -> StreamReports& { return *reports_; };
    services.refresh = [this](const std::string& uuid) {
      EXPECT_EQ(uuid, kUuid);
      ++refreshes_;
      // Runs inside the refresh call, so a record handed over by on_refresh_ has reached the
      // streamer before the request returns.
      if (on_refresh_) on_refresh_();
      return Status();
    };
    services.movie_folder = [this] { return scratch_.path() + "/movies"; };
    services.merge = [this](const MergeInput& in, const MediaJob& job) {
      {
        // Held only while the input is noted: merge_ may block for seconds, as the paused merge
        // does, and must not keep the lock meanwhile.
        std::lock_guard lock(mu_);
        merges_.push_back(in);
      }
      // Looks merge_ up at each call, so a test can replace it between two starts of the same
      // streamer.
      return merge_(in, job);
    };
    services.convert = [this](const AudioInput& in, const MediaJob& job) {
      {
        std::lock_guard lock(mu_);
        conversions_.push_back(in);
      }
      return convert_(in, job);
    };
    return std::make_shared<MediaJobStreamer>(std::make_shared<SharedMediaItem>(item), services);
  }

  // Waits for the `count`th status and for the task's end; the statuses.
  std::vector<DownloaderStatus::type> AwaitEnd(const MediaJobStreamer& streamer, size_t count) {
    // The front end keeps the calls of the whole test, so count is a running total: a second
    // streamer after one failure waits for 2, not 1.
    EXPECT_TRUE(front_end_.WaitForCalls("report_status", count, 20s));
    // A status may arrive before the task has quite ended. Waiting for both lets the test read
    // merges_ and conversions_ without mu_, and replace merge_ or convert_.
    EXPECT_TRUE(WaitUntil([&] { return !streamer.Working(); }, 20s));
    return Statuses();
  }

  std::vector<DownloaderStatus::type> Statuses() const {
    std::vector<DownloaderStatus::type> statuses;
    for (const FrontEndEvent& call : front_end_.Calls("report_status")) {
      EXPECT_EQ(call.uuid, kUuid);
      // std::get throws if the recorded value is of another type, so a malformed report fails the
      // test rather than passing unnoticed.
      statuses.push_back(std::get<DownloaderStatus::type>(call.value));
    }
    return statuses;
  }

  // The texts sent with report_error, in the order they came; like the statuses, they add up over
  // all streamers of a test.
  std::vector<std::string> Reasons() const {
    std::vector<std::string> reasons;
    for (const FrontEndEvent& call : front_end_.Calls("report_error")) {
      reasons.push_back(std::get<std::string>(call.value));
    }
    return reasons;
  }

  // The files beside the record's that are left.
  std::vector<std::string> Leftovers() const {
    // MediaPartPaths() names the possible part files of a record, whether or not they exist; only
    // those on disk are kept, so an empty result means that all of them were removed.
    std::vector<std::string> left;
    for (const std::string& file : MediaPartPaths(path_)) {
      if (std::filesystem::exists(file)) left.push_back(file);
    }
    return left;
  }

  // Members are destroyed in reverse order: the report client goes before the front end it is
  // connected to, and the scratch folder goes last.
  testing::ScratchDir scratch_;
  testing::RecordingFrontEnd front_end_;
  MediaHttpServer server_;
  std::unique_ptr<ReportClient> reports_;
  std::string path_;
  // Atomic because the refresh service counts in it while the test body may be running.
  std::atomic<int> refreshes_{0};
  // Not guarded by a lock: set it before Start() and clear it only after the task has ended.
  std::function<void()> on_refresh_;
  std::function<Status(const MergeInput&, const MediaJob&)> merge_;
  std::function<Status(const AudioInput&, const MediaJob&)> convert_;
  std::mutex mu_;
  std::vector<MergeInput> merges_;       // guarded by mu_
  std::vector<AudioInput> conversions_;  // guarded by mu_
};

TEST_F(MediaJobStreamerTest, APairIsDownloadedMergedAndPlacedAndReportedAsOneDownload) {
  const std::string video = testing::TestBytes(300 * 1024, 1);
  const std::string audio = testing::TestBytes(100 * 1024, 2);
  server_.Serve("/v", {video});
  server_.Serve("/a", {audio});
  auto streamer = Make(PairItem(server_.Url("/v"), server_.Url("/a")));

  streamer->Start();
  // Exactly one status for two downloads and a merge: neither part may report an end of its own.
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::FINISHED));

  EXPECT_EQ(testing::ReadFile(path()), "V:" + video + "A:" + audio);
  EXPECT_THAT(Leftovers(), ElementsAre()) << "the parts are gone once merged";
  ASSERT_EQ(merges_.size(), 1u);
  EXPECT_EQ(merges_[0].video_path, path() + ".video.part");
  EXPECT_EQ(merges_[0].audio_path, path() + ".audio.part");
  EXPECT_EQ(merges_[0].out_path, path() + ".out.part");
  EXPECT_EQ(merges_[0].container, "matroska");
  EXPECT_EQ(merges_[0].title, "Title");

  // One record: its length is the sum, its fraction only grows, to 1.
  const int64_t total = static_cast<int64_t>(video.size() + audio.size());
  std::vector<int64_t> lengths;
  for (const FrontEndEvent& call : front_end_.Calls("report_length")) {
    lengths.push_back(std::get<int64_t>(call.value));
  }
  // A single report of 409600 bytes: a length covering only one of the streams, 307200 or 102400,
  // must not be reported first.
  EXPECT_THAT(lengths, ElementsAre(total));
  double last = 0;
  for (const FrontEndEvent& call : front_end_.Calls("report_progress")) {
    const double fraction = std::get<double>(call.value);
    // Strictly greater, starting from 0: a report of 0, or the same fraction sent twice, fails as
    // much as one that goes back.
    EXPECT_GT(fraction, last);
    EXPECT_LE(fraction, 1.0);
    last = fraction;
  }
  EXPECT_EQ(last, 1.0);
  for (const FrontEndEvent& call : front_end_.Calls("report_bytesRead")) {
    EXPECT_LE(std::get<int64_t>(call.value), total);
  }
  // The status closes the record, so no progress or length may follow it.
  EXPECT_EQ(front_end_.Calls().back().method, "report_status");
}

TEST_F(MediaJobStreamerTest, ANewStreamerOverStoppedPartsFetchesOnlyTheBytesNotOnDisk) {
  const std::string video = testing::TestBytes(512 * 1024, 1);
  const std::string audio = testing::TestBytes(256 * 1024, 2);
  // The second value holds the speed down, so that the pause comes while both streams are still
  // under way.
  server_.Serve("/v", {video, 128 * 1024});
  server_.Serve("/a", {audio, 64 * 1024});
  const rpc::MediaItem item = PairItem(server_.Url("/v"), server_.Url("/a"));
  {
    auto first = Make(item);
    first->Start();
    // Both parts need some bytes on disk, otherwise a resumed request would have no offset to ask
    // from.
    ASSERT_TRUE(WaitUntil([&] {
      return FileBytes(path() + ".video.part") > 0 && FileBytes(path() + ".audio.part") > 0;
    }));
    first->Pause();
    // Also waits for the server to stop sending, so that the lengths read below belong to a
    // transfer that is over.
    ASSERT_TRUE(WaitUntil([&] { return !first->Working() && server_.SendingNow() == 0; }));
  }
  EXPECT_TRUE(Statuses().empty()) << "a stop reports nothing";
  const int64_t video_kept = FileBytes(path() + ".video.part");
  const int64_t audio_kept = FileBytes(path() + ".audio.part");
  // A part that was already whole would need no second request, and the check of the ranges below
  // would mean nothing.
  ASSERT_LT(video_kept, static_cast<int64_t>(video.size()));
  ASSERT_LT(audio_kept, static_cast<int64_t>(audio.size()));
  EXPECT_FALSE(std::filesystem::exists(path()));

  server_.SetSpeed("/v", 0);
  server_.SetSpeed("/a", 0);
  auto second = Make(item);
  second->Start();
  EXPECT_THAT(AwaitEnd(*second, 1), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), "V:" + video + "A:" + audio);
  // The first request carries no range and the second starts at the first missing byte: with
  // 131072 of 524288 bytes kept it is "bytes=131072-", leaving 393216 to fetch.
  EXPECT_THAT(server_.RangesAsked("/v"), ElementsAre("", fmt::format("bytes={}-", video_kept)));
  EXPECT_THAT(server_.RangesAsked("/a"), ElementsAre("", fmt::format("bytes={}-", audio_kept)));
}

// The audio, finished while the video is still under way, is noted complete
// at once: paused then (or the engine killed), the next start takes it as it
// is and fetches only the rest of the video.
TEST_F(MediaJobStreamerTest, APartFinishedBeforeAPauseIsNotFetchedAgain) {
  const std::string video = testing::TestBytes(256 * 1024, 1);
  const std::string audio = testing::TestBytes(16 * 1024, 2);
  server_.Serve("/v", {video, 64 * 1024});
  server_.Serve("/a", {audio});
  const rpc::MediaItem item = PairItem(server_.Url("/v"), server_.Url("/a"));
  auto streamer = Make(item);
  streamer->Start();
  // The video under way, with bytes on disk to resume from.
  ASSERT_TRUE(WaitUntil(
      [&] { return PartComplete(path() + ".audio.part") && FileBytes(path() + ".video.part") > 0; },
      10s));
  // The same streamer is paused and started again here, unlike the test before, which makes a new
  // one.
  streamer->Pause();
  ASSERT_TRUE(WaitUntil([&] { return !streamer->Working() && server_.SendingNow() == 0; }));
  const int64_t video_kept = FileBytes(path() + ".video.part");
  ASSERT_LT(video_kept, static_cast<int64_t>(video.size())) << "the video ended first";

  server_.SetSpeed("/v", 0);
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), "V:" + video + "A:" + audio);
  // One request in all: the second start did not even ask whether the audio is complete.
  EXPECT_THAT(server_.RangesAsked("/a"), ElementsAre(""));
  EXPECT_THAT(server_.RangesAsked("/v"), ElementsAre("", fmt::format("bytes={}-", video_kept)));
}

TEST_F(MediaJobStreamerTest, APartWhoseFileChangedLengthWhilePausedStartsOverRatherThanMix) {
  const std::string audio = testing::TestBytes(20 * 1024, 2);
  server_.Serve("/v", {testing::TestBytes(256 * 1024, 1), 64 * 1024});
  server_.Serve("/a", {audio});
  auto streamer = Make(PairItem(server_.Url("/v"), server_.Url("/a")));
  streamer->Start();
  ASSERT_TRUE(WaitUntil([&] { return FileBytes(path() + ".video.part") > 0; }));
  streamer->Pause();
  ASSERT_TRUE(WaitUntil([&] { return !streamer->Working() && server_.SendingNow() == 0; }));

  const std::string changed = testing::TestBytes(300 * 1024, 7);
  // The length goes from 262144 to 307200 bytes. Old bytes followed by the rest of the new file
  // would also add up to 307200, so only the comparison of the content below can tell a fresh
  // start from a mix.
  server_.Replace("/v", changed, "");
  server_.SetSpeed("/v", 0);
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), "V:" + changed + "A:" + audio);
}

TEST_F(MediaJobStreamerTest, PauseEndsARunningMergeWithinASecondAndAStartMergesWithoutDownloading) {
  server_.Serve("/v", {testing::TestBytes(64 * 1024, 1)});
  server_.Serve("/a", {testing::TestBytes(32 * 1024, 2)});
  std::atomic<bool> merging{false};
  std::atomic<bool> merge_ended{false};
  merge_ = [&](const MergeInput& in, const MediaJob& job) {
    std::ofstream(in.out_path, std::ios::binary) << "half a file";
    merging = true;
    // Looks for the stop every 5 ms, for at least 10 s in all. That is longer than the 5 s waited
    // below, so a pause that does not reach the job fails the test instead of being hidden by the
    // merge ending on its own.
    for (int i = 0; i < 2000 && !job.stopped(); ++i) std::this_thread::sleep_for(5ms);
    merge_ended = true;
    // The status by which a job says it was stopped; the streamer must not take it for a failure,
    // so no ERRORS may be reported.
    return Status::Error(kMediaJobStopped);
  };
  auto streamer = Make(PairItem(server_.Url("/v"), server_.Url("/a")));
  streamer->Start();
  ASSERT_TRUE(WaitUntil([&] { return merging.load(); }));

  const auto paused_at = std::chrono::steady_clock::now();
  streamer->Pause();
  ASSERT_TRUE(WaitUntil([&] { return merge_ended.load() && !streamer->Working(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 1s);
  EXPECT_TRUE(Statuses().empty()) << "a paused merge is not FINISHED";
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(path() + ".out.part")) << "no half output is left";
  // The parts keep their complete mark through the pause; the next start relies on it to go
  // straight to the merge.
  EXPECT_TRUE(PartComplete(path() + ".video.part"));
  EXPECT_TRUE(PartComplete(path() + ".audio.part"));

  const size_t requests = server_.Requests().size();
  // May be replaced here because the task has ended; a running one could be calling it.
  merge_ = [](const MergeInput& in, const MediaJob&) {
    std::ofstream(in.out_path, std::ios::binary) << "merged";
    return Status();
  };
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), "merged");
  EXPECT_EQ(server_.Requests().size(), requests) << "complete parts are not fetched again";
  EXPECT_THAT(Leftovers(), ElementsAre());
}

TEST_F(MediaJobStreamerTest, AFailedConversionKeepsItsSourceAndAStartConvertsWithoutDownloading) {
  const std::string source = testing::TestBytes(80 * 1024, 3);
  server_.Serve("/clip.m4a", {source});
  // Fails without writing an output, so whatever is left afterwards comes from the streamer's own
  // handling of the source.
  convert_ = [](const AudioInput&, const MediaJob&) {
    return Status::Error("clip.source.part: no audio stream");
  };
  const rpc::MediaItem item = AudioItem(server_.Url("/clip.m4a"));
  {
    auto first = Make(item);
    first->Start();
    EXPECT_THAT(AwaitEnd(*first, 1), ElementsAre(DownloaderStatus::ERRORS));
  }
  ASSERT_EQ(Reasons().size(), 1u);
  // The reason joins the streamer's own wording with the text of the failed conversion; both have
  // to reach the user.
  EXPECT_THAT(Reasons()[0], HasSubstr("could not be converted"));
  EXPECT_THAT(Reasons()[0], HasSubstr("no audio stream"));
  EXPECT_EQ(testing::ReadFile(path() + ".source.part"), source) << "the source is kept";
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_EQ(conversions_.size(), 1u);
  EXPECT_EQ(conversions_[0].source_path, path() + ".source.part");
  EXPECT_EQ(conversions_[0].out_path, path() + ".out.part");
  EXPECT_EQ(conversions_[0].output, AudioOutput::kMp3);

  // As after a restart of the engine: a new streamer.
  const size_t requests = server_.Requests().size();
  convert_ = [](const AudioInput& in, const MediaJob&) {
    std::ofstream(in.out_path, std::ios::binary) << "MP3:" << testing::ReadFile(in.source_path);
    return Status();
  };
  auto second = Make(item);
  second->Start();
  // Two statuses, as the ERRORS of the first streamer is still recorded. A conversion ends in
  // CONVERTED, where a merge ends in FINISHED.
  EXPECT_THAT(AwaitEnd(*second, 2),
              ElementsAre(DownloaderStatus::ERRORS, DownloaderStatus::CONVERTED));
  EXPECT_EQ(server_.Requests().size(), requests) << "the source is not downloaded again";
  EXPECT_EQ(testing::ReadFile(path()), "MP3:" + source);
  EXPECT_THAT(Leftovers(), ElementsAre());
}

// The result of a merge is about as large as its two streams: one that
// cannot fit beside them is not begun, the streams stay, and once there is
// room a start merges them without downloading again.
TEST_F(MediaJobStreamerTest, AMergeWithoutRoomForItsResultFailsKeepingTheStreams) {
  // The mount is made in a private mount namespace, so the rest of the system does not see it.
  if (!testing::EnterPrivateMounts()) {
    GTEST_SKIP() << "mounting needs root: " << std::strerror(errno);
  }
  const std::string movies = scratch_.path() + "/movies";
  // Mounted over the folder before any part is written: files put there earlier would be hidden by
  // the mount.
  testing::TestMount disk = testing::TestMount::Tmpfs(movies, "4m");
  if (!disk.ok() && (errno == EPERM || errno == EACCES)) {
    GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
  }
  ASSERT_TRUE(disk.ok()) << std::strerror(errno);
  const std::string video = testing::TestBytes(1536 * 1024, 1);
  const std::string audio = testing::TestBytes(1024 * 1024, 2);
  server_.Serve("/v", {video});
  server_.Serve("/a", {audio});
  const rpc::MediaItem item = PairItem(server_.Url("/v"), server_.Url("/a"));
  {
    auto first = Make(item);
    first->Start();
    EXPECT_THAT(AwaitEnd(*first, 1), ElementsAre(DownloaderStatus::ERRORS));
  }
  ASSERT_EQ(Reasons().size(), 1u);
  // The streams take 1.5 and 1 MiB, so the result needs about 2.5, while at most 1.5 of the 4 MiB
  // are left. The exact free space depends on the file system's own use, so only its leading "1."
  // is compared.
  EXPECT_THAT(Reasons()[0], ::testing::StartsWith("Joining its video and audio needs 2.5 MiB more "
                                                  "(about the size of the two); 1."));
  EXPECT_THAT(Reasons()[0], ::testing::EndsWith(" MiB are free on " + movies +
                                                ". Free some space, then start it again."));
  EXPECT_TRUE(merges_.empty()) << "the merge was begun";
  EXPECT_FALSE(std::filesystem::exists(path() + ".out.part"));
  EXPECT_EQ(testing::ReadFile(path() + ".video.part"), video);
  EXPECT_EQ(testing::ReadFile(path() + ".audio.part"), audio);

  // With 16 MiB, about 13.5 are free beside the two streams, enough for the 2.5 of the result.
  ASSERT_TRUE(disk.Resize("16m")) << std::strerror(errno);
  const size_t requests = server_.Requests().size();
  auto second = Make(item);
  second->Start();
  EXPECT_THAT(AwaitEnd(*second, 2),
              ElementsAre(DownloaderStatus::ERRORS, DownloaderStatus::FINISHED));
  EXPECT_EQ(server_.Requests().size(), requests) << "the streams are not downloaded again";
  EXPECT_EQ(testing::ReadFile(path()), "V:" + video + "A:" + audio);
}

TEST_F(MediaJobStreamerTest, OfAPairOnlyTheAudioIsDownloadedForAnAudioFile) {
  const std::string audio = testing::TestBytes(40 * 1024, 2);
  server_.Serve("/v", {testing::TestBytes(40 * 1024, 1)});
  server_.Serve("/a", {audio});
  rpc::MediaItem item = PairItem(server_.Url("/v"), server_.Url("/a"));
  // Asking a pair for an audio format turns the job from a merge into a conversion of its audio
  // stream.
  item.settings.output_format = "M4a";
  auto streamer = Make(item);
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::CONVERTED));
  // The video is served, so an unneeded download would succeed unnoticed but for this check.
  EXPECT_TRUE(server_.Requests("/v").empty());
  ASSERT_EQ(conversions_.size(), 1u);
  EXPECT_EQ(conversions_[0].output, AudioOutput::kM4a);
  EXPECT_EQ(testing::ReadFile(path()), "MP3:" + audio);
}

TEST_F(MediaJobStreamerTest, ARefusedPartAddressIsResolvedAgainAndEachPartTakesItsChunkByRole) {
  const std::string video = testing::TestBytes(50 * 1024, 1);
  const std::string audio = testing::TestBytes(20 * 1024, 2);
  server_.Serve("/v", {video});
  server_.Serve("/a-fresh", {audio});
  // "/a-expired" is unknown to the server: 404.
  rpc::MediaItem item = PairItem(server_.Url("/v"), server_.Url("/a-expired"));
  auto streamer = Make(item);
  // Captures locals by reference, which holds because AwaitEnd() returns only after the task is
  // over, or its wait has run out.
  on_refresh_ = [&] {
    // The refreshed record lists its streams the other way round.
    rpc::MediaItem fresh = item;
    // Choosing by position would send the audio part to the video's address. "/v2" is not served
    // either, so the right content below shows that the video came from "/v".
    fresh.chunks = {Chunk(server_.Url("/a-fresh"), kAudioRole),
                    Chunk(server_.Url("/v2"), kVideoRole)};
    streamer->SetMedia(fresh);
  };
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(testing::ReadFile(path()), "V:" + video + "A:" + audio);
  on_refresh_ = nullptr;
}

TEST_F(MediaJobStreamerTest, AFailedPartEndsTheRecordWithItsReasonAndStopsTheOther) {
  // Large and slow, so that the video is still being sent when the audio fails.
  server_.Serve("/v", {testing::TestBytes(1024 * 1024, 1), 64 * 1024});
  server_.Script("/a", {MediaHttpServer::Scripted(500, "broken")});
  auto streamer = Make(PairItem(server_.Url("/v"), server_.Url("/a")));
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::ERRORS));
  // One reason only: stopping the video because of the audio's failure must not add an error of
  // its own.
  ASSERT_EQ(Reasons().size(), 1u);
  EXPECT_THAT(Reasons()[0], HasSubstr("500"));
  // The reason comes before the status, as for a lone download.
  EXPECT_EQ(front_end_.Calls().back().method, "report_status");
  // The server may notice a closed connection a little after the task has ended, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return server_.SendingNow() == 0; }, 5s))
      << "the video download goes on";
  EXPECT_TRUE(merges_.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// With the media library itself, on small files that ffmpeg makes: a video
// without sound, and a tone in an M4A.
class MediaJobStreamerRealTest : public MediaJobStreamerTest {
 protected:
  // Runs after the base constructor, so the server and the scratch folder are ready. A skip or a
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    if (!testing::HlsStreamMaker::ToolsFound()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and to read the files";
    }
    fixtures_ = scratch_.path() + "/fixtures";
    std::filesystem::create_directories(fixtures_);
    // Both files last 2 s, the length the probes compare with; -an leaves the video without sound,
    // so an audio stream in the result can only come from a.m4a.
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v",
                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an", "v.mp4"}));
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2",
                        "-c:a", "aac", "-b:a", "64k", "a.m4a"}));
    server_.Serve("/v.mp4", {testing::ReadFile(fixtures_ + "/v.mp4")});
    server_.Serve("/a.m4a", {testing::ReadFile(fixtures_ + "/a.m4a")});
  }

  // Runs in the fixtures folder, so output names are relative to it. The program and the common
  // options go in front of the caller's arguments, and a failure shows what ffmpeg wrote to its
  // error output.
  bool Ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(),
                {testing::FindProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y"});
    testing::ProgramRun run = testing::RunProgram(args, fixtures_, 30s);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return run.exit_status == 0;
  }

  // The real merge and conversion.
  std::shared_ptr<MediaJobStreamer> MakeReal(const rpc::MediaItem& item) {
    // merge and convert stay unset, which leaves the streamer to its own; refresh is unset too, so
    // the addresses of the record have to work as they are.
    MediaJobStreamer::Services services;
    services.reports = [this]() -> StreamReports& { return *reports_; };
    services.movie_folder = [this] { return scratch_.path() + "/movies"; };
    return std::make_shared<MediaJobStreamer>(std::make_shared<SharedMediaItem>(item), services);
  }

  testing::MediaProbe Probe(const std::string& file) {
    std::string error;
    std::optional<testing::MediaProbe> probe = testing::ProbeMedia(file, fixtures_, &error);
    EXPECT_TRUE(probe.has_value()) << error;
    // An empty probe after a failure lets the test go on to its other checks instead of reading an
    // optional that holds nothing.
    return probe.value_or(testing::MediaProbe{});
  }

  std::string fixtures_;
};

TEST_F(MediaJobStreamerRealTest, APairBecomesOneFileWithItsVideoAndItsAudio) {
  rpc::MediaItem item = PairItem(server_.Url("/v.mp4"), server_.Url("/a.m4a"));
  // Replaces the .mkv set by PairItem(), while the path keeps its name; the checks below look at
  // streams and duration, not at the container.
  item.extension = ".mp4";
  auto streamer = MakeReal(item);
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::FINISHED))
      << ::testing::PrintToString(Reasons());
  const testing::MediaProbe probe = Probe(path());
  EXPECT_THAT(probe.stream_types, ::testing::UnorderedElementsAre("video", "audio"));
  // Accepts 1.5 to 2.5 s, since encoded audio and video rarely end at exactly the same moment.
  EXPECT_NEAR(probe.duration, 2.0, 0.5);
  EXPECT_THAT(Leftovers(), ElementsAre());
}

TEST_F(MediaJobStreamerRealTest, AudioWantedAsMp3BecomesAnMp3) {
  auto streamer = MakeReal(AudioItem(server_.Url("/a.m4a"), "Mp3"));
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer, 1), ElementsAre(DownloaderStatus::CONVERTED));
  const testing::MediaProbe probe = Probe(path());
  // Read from the file's content by the probe, so an M4A merely renamed to .mp3 would not pass.
  EXPECT_EQ(probe.format, "mp3");
  EXPECT_THAT(probe.stream_types, ElementsAre("audio"));
  EXPECT_NEAR(probe.duration, 2.0, 0.5);
  EXPECT_THAT(Leftovers(), ElementsAre());
}

}  // namespace
}  // namespace strandway
