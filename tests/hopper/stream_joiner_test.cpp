#include "hopper/stream_joiner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hopper/file_gate.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace strandway::hopper {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The program `name` from PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The segments a playlist lists in order, the init section first (fMP4).
TrackFiles SegmentsOf(const std::string& playlist) {
  const std::string folder = fs::path(playlist).parent_path().string() + "/";
  const std::string map_tag = "#EXT-X-MAP:URI=\"";
  TrackFiles files;
  std::stringstream lines(ReadFile(playlist));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(map_tag, 0) == 0) {
      files.push_back(folder +
                      line.substr(map_tag.size(), line.find('"', map_tag.size()) - map_tag.size()));
    } else if (!line.empty() && line[0] != '#') {
      files.push_back(folder + line);
    }
  }
  return files;
}

// An ID3v2.4 tag holding the PRIV frame that puts a packed audio segment on
// the 90 kHz clock of the presentation.
std::string TimestampTag(uint64_t time_90khz) {
  const std::string owner = "com.apple.streaming.transportStreamTimestamp";
  std::string frame_data = owner + '\0';
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame_data.push_back(static_cast<char>(time_90khz >> shift));
  }
  // Sizes below 128 are the same in ID3's 7-bit "synchsafe" integers.
  std::string frame = std::string("PRIV") + '\0' + '\0' + '\0' +
                      static_cast<char>(frame_data.size()) + '\0' + '\0' + frame_data;
  return std::string("ID3\x04\0\0\0\0\0", 9) + static_cast<char>(frame.size()) + frame;
}

// What ffprobe tells of a file, times in seconds.
struct Probed {
  struct Stream {
    std::string type;  // "video", "audio"...
    double start = -1;
    double duration = -1;
  };
  std::vector<Stream> streams;
  double duration = -1;  // of the file
  std::string title;     // the file's

  int Count(const std::string& type) const {
    return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                          [&](const Stream& s) { return s.type == type; }));
  }
  const Stream* Find(const std::string& type) const {
    for (const Stream& stream : streams) {
      if (stream.type == type) return &stream;
    }
    return nullptr;
  }
};

class StreamJoinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = FindProgram("ffmpeg");
    ffprobe_ = FindProgram("ffprobe");
    if (ffmpeg_.empty() || ffprobe_.empty()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed on PATH to make and check media";
    }
  }

  std::string Path(const std::string& name) const { return scratch_.path() + "/" + name; }

  // Runs ffmpeg with `args` in the scratch folder; false (and a failure) when it fails.
  bool Ffmpeg(const Args& args) const {
    Args argv = {ffmpeg_, "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProgramRun run = testing::RunProgram(argv, scratch_.path());
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return run.exit_status == 0;
  }

  Probed Probe(const std::string& file) const {
    testing::ProgramRun run = testing::RunProgram(
        {ffprobe_, "-v", "error", "-of", "json", "-show_entries",
         "format=duration:format_tags=title:stream=codec_type,start_time,duration", file},
        scratch_.path());
    EXPECT_EQ(run.exit_status, 0) << run.err;
    Probed probed;
    nlohmann::json json = nlohmann::json::parse(run.out, nullptr, false);
    if (json.is_discarded()) return probed;
    auto number = [](const nlohmann::json& object, const char* key) {
      return object.contains(key) ? std::stod(object[key].get<std::string>()) : -1.0;
    };
    for (const auto& stream : json["streams"]) {
      probed.streams.push_back({stream.value("codec_type", ""), number(stream, "start_time"),
                                number(stream, "duration")});
    }
    probed.duration = number(json["format"], "duration");
    probed.title = json["format"].value("tags", nlohmann::json::object()).value("title", "");
    return probed;
  }

  void ExpectNoFile(const std::string& path) const {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(path + ".joining")) << path;
  }

  std::string ffmpeg_;
  std::string ffprobe_;
  strandway::testing::ScratchDir scratch_;
};

// Sources of `seconds`: a test picture and a tone, small; encoded as H.264
// with a key frame every 2 s (and B-frames, so PTS and DTS differ) and AAC.
Args Picture(int seconds, const std::string& pattern = "testsrc") {
  return {"-f", "lavfi", "-i",
          pattern + "=size=160x120:rate=25:duration=" + std::to_string(seconds)};
}
Args Tone(int seconds) {
  return {"-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
}
const Args kVideoCodec = {"-c:v", "libx264", "-preset", "veryfast", "-g", "50"};
const Args kAudioCodec = {"-c:a", "aac"};

Args Join(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// HLS output of 2 s segments named after `name`.
Args Hls(const std::string& name, const std::string& segment_extension = "ts") {
  return {"-f",
          "hls",
          "-hls_time",
          "2",
          "-hls_list_size",
          "0",
          "-hls_segment_filename",
          name + "%d." + segment_extension,
          name + ".m3u8"};
}

// Six seconds of picture and tone as two streams of their own, video.m3u8
// and audio.m3u8, as a variant with a separate audio rendition has them.
Args SeparateTracks() {
  return Join({Picture(6),
               Tone(6),
               {"-map", "0:v"},
               kVideoCodec,
               Hls("video"),
               {"-map", "1:a"},
               kAudioCodec,
               Hls("audio")});
}

TEST_F(StreamJoinerTest, JoinsEachKindOfStreamIntoOneMp4OfTheSameDuration) {
  struct Layout {
    const char* name;
    std::vector<Args> commands;  // ffmpeg runs making the segments
    // Per track, the playlists whose segments the track reads one after another.
    std::vector<std::vector<std::string>> playlists;
    // Where the streams end, in seconds; all start at 0.
    double video_end;
    double audio_end;
    std::function<void()> prepare;  // after the commands
  };
  const std::vector<Layout> layouts = {
      {"MPEG-TS",
       {Join({Picture(6), Tone(6), kVideoCodec, kAudioCodec, Hls("ts")})},
       {{"ts.m3u8"}},
       6.0,
       6.0,
       nullptr},
      {"fMP4",
       {Join({Picture(6),
              Tone(6),
              kVideoCodec,
              kAudioCodec,
              {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "fmp4_init.mp4"},
              Hls("fmp4", "m4s")})},
       {{"fmp4.m3u8"}},
       6.0,
       6.0,
       nullptr},
      {"audio rendition of its own",
       {SeparateTracks()},
       {{"video.m3u8"}, {"audio.m3u8"}},
       // Muxed apart, the video's clock starts its B-frame delay later.
       6.08,
       6.0,
       nullptr},
      // Packed audio: ADTS segments, each behind an ID3 tag with its time on
      // the video's clock; the video's AAC would have started 1024 samples
      // before its first frame at 1.48 s.
      {"packed audio rendition",
       {Join({Picture(6),
              Tone(6),
              {"-map", "0:v"},
              kVideoCodec,
              Hls("pv"),
              {"-map", "1:a"},
              kAudioCodec,
              {"-f", "segment", "-segment_time", "2", "-segment_list", "packed.m3u8",
               "-segment_format", "adts", "packed%d.aac"}})},
       {{"pv.m3u8"}, {"packed.m3u8"}},
       6.0,
       6.0,
       [this] {
         TrackFiles segments = SegmentsOf(Path("packed.m3u8"));
         for (size_t i = 0; i < segments.size(); ++i) {
           WriteFile(segments[i], TimestampTag(131110 + i * 180000) + ReadFile(segments[i]));
         }
       }},
      // The middle segment cut short, as a broken transfer leaves it: the
      // frame it ends in is damaged.
      {"damaged segment",
       {Join({Picture(6), Tone(6), kVideoCodec, kAudioCodec, Hls("damaged")})},
       {{"damaged.m3u8"}},
       6.0,
       6.0,
       [this] {
         const std::string segment = Path("damaged1.ts");
         fs::resize_file(segment, fs::file_size(segment) / 2);
       }},
      // A second stream after the first: its clock restarts. Its audio
      // begins 0.5 s after its video, and still does once joined.
      {"discontinuity going back",
       {Join({Picture(4), Tone(4), kVideoCodec, kAudioCodec, Hls("back_a")}),
        Join({Picture(2, "testsrc2"),
              {"-itsoffset", "0.5"},
              Tone(2),
              kVideoCodec,
              kAudioCodec,
              Hls("back_b")})},
       {{"back_a.m3u8", "back_b.m3u8"}},
       6.0,
       6.5,
       nullptr},
      // ... or jumps 100 s ahead.
      {"discontinuity jumping ahead",
       {Join({Picture(2), Tone(2), kVideoCodec, kAudioCodec, Hls("ahead_a")}),
        Join({Picture(4),
              Tone(4),
              {"-output_ts_offset", "100"},
              kVideoCodec,
              kAudioCodec,
              Hls("ahead_b")})},
       {{"ahead_a.m3u8", "ahead_b.m3u8"}},
       6.0,
       6.0,
       nullptr},
  };

  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    bool made = true;
    for (const Args& command : layout.commands) made = made && Ffmpeg(command);
    if (!made) continue;
    if (layout.prepare) layout.prepare();
    std::vector<TrackFiles> tracks;
    for (const auto& playlists : layout.playlists) {
      tracks.emplace_back();
      for (const std::string& playlist : playlists) {
        TrackFiles segments = SegmentsOf(Path(playlist));
        EXPECT_GE(segments.size(), 1u) << playlist;
        tracks.back().insert(tracks.back().end(), segments.begin(), segments.end());
      }
    }

    const std::string out = Path(std::string(layout.name) + ".mp4");
    std::atomic<bool> stop{false};
    Status joined = JoinToMp4(tracks, out, stop, nullptr, "A \xc3\xa9t\xc3\xa9 clip");
    EXPECT_TRUE(joined.ok()) << joined.message();
    if (!joined.ok()) continue;
    EXPECT_FALSE(fs::exists(out + ".joining"));

    Probed probed = Probe(out);
    EXPECT_EQ(probed.title, "A \xc3\xa9t\xc3\xa9 clip");
    ASSERT_EQ(probed.streams.size(), 2u);
    EXPECT_EQ(probed.Count("video"), 1);
    EXPECT_EQ(probed.Count("audio"), 1);
    EXPECT_NEAR(probed.duration, std::max(layout.video_end, layout.audio_end), 0.1);
    // Each stream starts at 0 and ends where it should: none was shifted
    // against the other or lost a part.
    for (const Probed::Stream& stream : probed.streams) {
      SCOPED_TRACE(stream.type);
      EXPECT_NEAR(stream.start, 0, 0.1);
      EXPECT_NEAR(stream.start + stream.duration,
                  stream.type == "video" ? layout.video_end : layout.audio_end, 0.1);
    }
  }
}

TEST_F(StreamJoinerTest, FailsWithoutLeavingAFile) {
  const std::string garbage = Path("garbage.ts");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "this is no media at all\n";
  WriteFile(garbage, text);

  struct Case {
    const char* name;
    std::vector<TrackFiles> tracks;
    bool stop;
    std::string error;
  };
  const Case cases[] = {
      {"garbage", {{garbage}}, false, "cannot read the downloaded stream"},
      {"missing segment", {{Path("missing.ts")}}, false, "cannot open " + Path("missing.ts")},
      {"no tracks", {}, false, "no downloaded stream"},
      {"stopped", {{garbage}}, true, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("out.mp4");
    std::atomic<bool> stop{c.stop};
    Status joined = JoinToMp4(c.tracks, out, stop);
    ASSERT_FALSE(joined.ok());
    EXPECT_THAT(joined.message(), HasSubstr(c.error));
    ExpectNoFile(out);
  }
}

// The join stops while it reads a segment that is still arriving: a named
// pipe that gives no bytes until the stop.
TEST_F(StreamJoinerTest, StopDuringTheJoinRemovesThePartialFile) {
  ASSERT_TRUE(Ffmpeg(Join({Picture(6), Tone(6), kVideoCodec, kAudioCodec, Hls("ts")})));
  TrackFiles track = SegmentsOf(Path("ts.m3u8"));
  const std::string pipe = Path("arriving.ts");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  track.push_back(pipe);

  const std::string out = Path("out.mp4");
  std::atomic<bool> stop{false};
  bool partial_file_seen = false;
  std::thread stopper([&] {
    // Opening the writing end succeeds once the join reads the pipe.
    int fd = -1;
    for (int tries = 0; tries < 3000 && fd < 0; ++tries) {
      fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    partial_file_seen = fs::exists(out + ".joining");
    stop = true;
    if (fd >= 0) ::close(fd);
  });
  Status joined = JoinToMp4({track}, out, stop);
  stopper.join();

  EXPECT_TRUE(partial_file_seen);
  ASSERT_FALSE(joined.ok());
  EXPECT_THAT(joined.message(), HasSubstr("stopped"));
  ExpectNoFile(out);
}

// The join reads the files while they are still arriving: each appears under
// its name just before the gate releases it, in the order a fetch completes
// them (the two tracks interleaved). A file opened before its release would
// not be there yet.
TEST_F(StreamJoinerTest, JoinsFilesAsTheGateReleasesThem) {
  ASSERT_TRUE(Ffmpeg(SeparateTracks()));
  const std::vector<TrackFiles> tracks = {SegmentsOf(Path("video.m3u8")),
                                          SegmentsOf(Path("audio.m3u8"))};
  ASSERT_GE(tracks[0].size(), 3u);
  ASSERT_GE(tracks[1].size(), 3u);
  std::atomic<bool> stop{false};
  const std::string reference = Path("reference.mp4");
  Status joined = JoinToMp4(tracks, reference, stop);
  ASSERT_TRUE(joined.ok()) << joined.message();

  std::vector<std::string> arrivals;
  for (size_t i = 0; i < std::max(tracks[0].size(), tracks[1].size()); ++i) {
    for (const TrackFiles& track : tracks) {
      if (i < track.size()) arrivals.push_back(track[i]);
    }
  }
  // Hides the files, then joins while a thread brings back the first
  // `arriving` of them one by one and closes the gate with `outcome`.
  auto join_as_they_arrive = [&](const std::string& out, size_t arriving, const Status& outcome) {
    for (const std::string& path : arrivals) fs::rename(path, path + ".arriving");
    FileGate gate;
    std::thread fetch([&] {
      for (size_t i = 0; i < arriving; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fs::rename(arrivals[i] + ".arriving", arrivals[i]);
        gate.MarkComplete(arrivals[i]);
      }
      gate.Close(outcome);
    });
    Status result =
        JoinToMp4(tracks, out, stop, [&](const std::string& path) { return gate.Wait(path); });
    fetch.join();
    for (size_t i = arriving; i < arrivals.size(); ++i) {
      fs::rename(arrivals[i] + ".arriving", arrivals[i]);
    }
    return result;
  };

  const std::string gated = Path("gated.mp4");
  joined = join_as_they_arrive(gated, arrivals.size(), Status());
  ASSERT_TRUE(joined.ok()) << joined.message();
  EXPECT_TRUE(ReadFile(gated) == ReadFile(reference));
  EXPECT_FALSE(fs::exists(gated + ".joining"));

  // The fetch fails with the second video segment in hand: the join ends
  // with the fetch's reason and leaves nothing.
  const std::string failed = Path("failed.mp4");
  const std::string reason = "audio segment 2: the server answered 404 Not Found";
  joined = join_as_they_arrive(failed, 3, Status::Error(reason));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.message(), reason);
  ExpectNoFile(failed);
}

TEST_F(StreamJoinerTest, ConcatenateJoinsTheBytesExactly) {
  std::string big;
  for (int i = 0; i < 1536 * 1024; ++i) big.push_back(static_cast<char>(i * 31 + i / 4096));
  const std::vector<std::string> parts = {"first", "", big, std::string("\0\xff\n", 3)};
  TrackFiles files;
  std::string expected;
  for (size_t i = 0; i < parts.size(); ++i) {
    files.push_back(Path("part" + std::to_string(i)));
    WriteFile(files.back(), parts[i]);
    expected += parts[i];
  }

  const std::string out = Path("joined.bin");
  std::atomic<bool> stop{false};
  Status joined = Concatenate(files, out, stop);
  ASSERT_TRUE(joined.ok()) << joined.message();
  EXPECT_TRUE(ReadFile(out) == expected);
  EXPECT_FALSE(fs::exists(out + ".joining"));

  const std::string failed = Path("failed.bin");
  files.push_back(Path("missing"));
  joined = Concatenate(files, failed, stop);
  EXPECT_THAT(joined.message(), HasSubstr("cannot open " + Path("missing")));
  ExpectNoFile(failed);

  stop = true;
  files.pop_back();
  joined = Concatenate(files, failed, stop);
  EXPECT_THAT(joined.message(), HasSubstr("stopped"));
  ExpectNoFile(failed);
}

}  // namespace
}  // namespace strandway::hopper
