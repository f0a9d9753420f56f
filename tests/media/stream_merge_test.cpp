#include "media/stream_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/media_container.h"
#include "media/media_files.h"

namespace strandway {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::MediaFacts;

constexpr double kSourceSeconds = 2;

using StreamMergeTest = testing::MediaFilesTest;

TEST_F(StreamMergeTest, CopiesTheVideoAndTheAudioPacketForPacketWithTheTitle) {
  struct Case {
    std::string video, audio, container;
    std::string video_codec, audio_codec;
    // MPEG-TS's H.264 and AAC come with start codes and ADTS headers, which
    // MP4 keeps in a form of its own: the same frames, not the same bytes.
    bool from_ts = false;
    // The starts read back are comparable with the sources' within MP4 and
    // for AAC only: Matroska tells neither AAC's priming nor Opus's delay
    // as MP4 does (the sound plays in sync all the same).
    bool starts_compare = true;
  };
  const std::vector<Case> cases = {
      {"video.mp4", "audio.m4a", "mp4", "h264", "aac"},
      {"video.webm", "audio.webm", "matroska", "vp9", "opus", false, false},
      {"video.webm", "audio.webm", "webm", "vp9", "opus", false, false},
      {"video.mp4", "audio.webm", "mp4", "h264", "opus", false, false},
      // The video file's own audio is left out for the audio file's.
      {"combined.mp4", "audio.webm", "matroska", "h264", "opus", false, false},
      {"combined.mp4", "audio.m4a", "matroska", "h264", "aac", false, false},
      // Both on MPEG-TS's program clock, 1.4 s in.
      {"combined.ts", "combined.ts", "mp4", "h264", "aac", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video + " + " + c.audio + " -> " + c.container);
    MergeInput in{files_.Get(c.video), files_.Get(c.audio), files_.Path("merged." + c.container),
                  c.container, "A clip, merged \xc3\xa9"};
    std::vector<double> progress;
    MediaJob job{nullptr, [&](double fraction) { progress.push_back(fraction); }};

    Status status = MergeStreams(in, job);
    ASSERT_TRUE(status.ok()) << status.message();

    MediaFacts out = Read(in.out_path);
    MediaFacts video = Read(in.video_path);
    MediaFacts audio = Read(in.audio_path);
    ASSERT_EQ(out.streams.size(), 2u);
    ASSERT_EQ(out.Count("video"), 1);
    ASSERT_EQ(out.Count("audio"), 1);
    EXPECT_EQ(out.Find("video")->codec, c.video_codec);
    EXPECT_EQ(out.Find("audio")->codec, c.audio_codec);
    // Copied, not encoded again: the same packets.
    if (c.from_ts) {
      EXPECT_EQ(out.Find("video")->packet_sizes.size(), video.Find("video")->packet_sizes.size());
      EXPECT_EQ(out.Find("audio")->packet_sizes, audio.Find("audio")->payload_sizes);
    } else {
      EXPECT_EQ(out.Find("video")->packet_sizes, video.Find("video")->packet_sizes);
      EXPECT_EQ(out.Find("audio")->packet_sizes, audio.Find("audio")->packet_sizes);
    }
    EXPECT_NEAR(out.duration, kSourceSeconds, 0.5);
    EXPECT_EQ(out.tags["title"], in.title);
    // As far apart as they were, the earlier at 0.
    double video_start = out.Find("video")->start, audio_start = out.Find("audio")->start;
    if (c.starts_compare) {
      EXPECT_NEAR(video_start - audio_start,
                  video.Find("video")->start - audio.Find("audio")->start, 0.002);
    }
    EXPECT_LT(std::min(video_start, audio_start), 0.05);

    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_GT(progress.size(), 2u) << "progress is reported while the merge runs";
  }
}

TEST_F(StreamMergeTest, FailsWithTheReasonNamingTheFileAndLeavesNoOutput) {
  const std::string garbled = files_.Path("garbled.m4a");
  std::ofstream(garbled, std::ios::binary) << std::string(64 * 1024, '\x5a');
  struct Case {
    std::string name;
    std::string video, audio, container;
    std::string named;   // the file the reason names
    std::string reason;  // and a part of the reason
  };
  const std::string missing = files_.Path("missing.mp4");
  const std::vector<Case> cases = {
      {"missing video", missing, files_.Get("audio.m4a"), "mp4", missing, "No such file"},
      {"garbled audio", files_.Get("video.mp4"), garbled, "mp4", garbled, "Invalid data"},
      {"audio without audio", files_.Get("video.mp4"), files_.Get("video.webm"), "mp4",
       files_.Get("video.webm"), "no audio"},
      {"video without video", files_.Get("audio.m4a"), files_.Get("audio.m4a"), "mp4",
       files_.Get("audio.m4a"), "no video"},
      {"codec the container cannot hold", files_.Get("video.mp4"), files_.Get("audio.webm"), "webm",
       files_.Path("merged.out"), "cannot hold h264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeInput in{c.video, c.audio, files_.Path("merged.out"), c.container, "title"};
    Status status = MergeStreams(in, MediaJob{});
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr(c.named));
    EXPECT_THAT(status.message(), HasSubstr(c.reason));
    EXPECT_FALSE(fs::exists(in.out_path));
  }
}

TEST_F(StreamMergeTest, EndsStoppedOnceTheJobIsStoppedAndLeavesNoOutput) {
  MergeInput in{files_.Get("video.mp4"), files_.Get("audio.m4a"), files_.Path("merged.mp4"), "mp4",
                "title"};
  // Stopped before it starts, and after some packets are written.
  for (int asked_before_stop : {0, 40}) {
    SCOPED_TRACE(asked_before_stop);
    int asked = 0;
    MediaJob job{[&] { return ++asked > asked_before_stop; }, nullptr};
    Status status = MergeStreams(in, job);
    EXPECT_EQ(status.message(), kMediaJobStopped);
    EXPECT_FALSE(fs::exists(in.out_path));
    // Asked once more after it said stop, and no further.
    EXPECT_LE(asked, asked_before_stop + 2);
  }
}

TEST(ContainerForExtensionTest, NamesTheMuxerOfTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".mkv", "matroska"}, {".MKV", "matroska"}, {".webm", "webm"},
      {".mp4", "mp4"},      {".mov", "mp4"},      {"", "mp4"},
  };
  for (const auto& [extension, container] : cases) {
    EXPECT_EQ(ContainerForExtension(extension), container) << extension;
  }
}

}  // namespace
}  // namespace strandway
