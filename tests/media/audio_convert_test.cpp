/*
 * Runs ConvertAudio on short files that ffmpeg makes and reads the results back with libavformat,
 * so the checks rest on what a demuxer finds in the output. A shared helper converts one source
 * and checks what the successful conversions have in common, and the tests built on it add checks
 * of format, size or packets. The failure, stop and thread tests call ConvertAudio directly,
 * because there the returned status is what counts. Sources are made on first request, in a
 * scratch folder that belongs to the one running test.
 */
#include "media/audio_convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "media/media_files.h"

namespace strandway {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing::MediaFacts;

// Matches the duration=2 in the ffmpeg recipes; changing one without the other breaks the duration
// check in Convert.
constexpr double kSourceSeconds = 2;
// The escaped bytes are UTF-8 for an accented e, so the title check also covers text outside
// ASCII.
constexpr char kTitle[] = "Track \xc3\xa9t\xc3\xa9";

class AudioConvertTest : public testing::MediaFilesTest {
 protected:
  // Converts `source` and checks what every result has: one audio stream of
  // `codec`, nothing else, the source's duration and the title.
  MediaFacts Convert(const std::string& source, AudioOutput output, const std::string& codec) {
    // The .out ending names no container, so the file name gives no hint of the format wanted;
    // `output` does.
    AudioInput in{files_.Get(source), files_.Path(source + ".out"), output, kTitle};
    std::vector<double> progress;
    MediaJob job{nullptr, [&](double fraction) { progress.push_back(fraction); }};
    Status status = ConvertAudio(in, job);
    EXPECT_TRUE(status.ok()) << status.message();
    if (!status.ok()) return MediaFacts{};
    MediaFacts out = Read(in.out_path);
    EXPECT_EQ(out.streams.size(), 1u);
    EXPECT_EQ(out.Count("audio"), 1);
    if (const MediaFacts::Stream* audio = out.Find("audio")) {
      EXPECT_EQ(audio->codec, codec);
    }
    // Encoders add padding and fill whole frames, so the length is compared loosely: 1.5 to 2.5
    // seconds passes.
    EXPECT_NEAR(out.duration, kSourceSeconds, 0.5);
    EXPECT_EQ(out.tags["title"], kTitle);
    // Repeated fractions pass, and so would an empty list, which is why emptiness is checked
    // separately and guards the call to back().
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FALSE(progress.empty());
    if (!progress.empty()) {
      EXPECT_EQ(progress.back(), 1.0);
    }
    return out;
  }
};

TEST_F(AudioConvertTest, EncodesMp3FromTheAudioOfEveryContainer) {
  // AAC in M4A, MP4 with video, MPEG-TS; Opus at 48 kHz; 6 channels of
  // 16-bit samples at 96 kHz, which the MP3 encoder takes only resampled
  // and mixed down.
  for (const std::string source :
       {"audio.m4a", "combined.mp4", "combined.ts", "audio.webm", "surround.wav"}) {
    SCOPED_TRACE(source);
    MediaFacts out = Convert(source, AudioOutput::kMp3, "mp3");
    EXPECT_EQ(out.format, "mp3");
    if (const MediaFacts::Stream* audio = out.Find("audio")) {
      // MP3 goes no higher than 48 kHz, so the 96 kHz WAV cannot keep its own rate.
      EXPECT_THAT(audio->sample_rate, AnyOf(44100, 48000));
      EXPECT_LE(audio->channels, 2);
    }
  }
}

TEST_F(AudioConvertTest, EncodesMp3AtTheQualityOfFfmpegsVbrTwo) {
  MediaFacts out = Convert("audio.m4a", AudioOutput::kMp3, "mp3");
  ASSERT_TRUE(files_.Ffmpeg({"-i", files_.Get("audio.m4a"), "-q:a", "2", files_.Path("v2.mp3")}));
  MediaFacts reference = Read(files_.Path("v2.mp3"));
  ASSERT_TRUE(out.Find("audio") && reference.Find("audio"));
  auto bytes = [](const MediaFacts::Stream& stream) {
    return std::accumulate(stream.packet_sizes.begin(), stream.packet_sizes.end(), 0);
  };
  // Summing packet sizes leaves the title and other metadata out of the comparison. A reference of
  // 40000 bytes would accept 38000 to 42000.
  EXPECT_NEAR(bytes(*out.Find("audio")), bytes(*reference.Find("audio")),
              bytes(*reference.Find("audio")) * 0.05);
}

TEST_F(AudioConvertTest, KeepsMp3AndAacPacketForPacket) {
  struct Case {
    std::string source;
    AudioOutput output;
    std::string codec;
    bool adts;  // the source's AAC frames carry ADTS headers, which MP4 leaves out
  };
  const std::vector<Case> cases = {
      {"combined.mp4", AudioOutput::kM4a, "aac", false},
      {"audio.m4a", AudioOutput::kM4a, "aac", false},
      {"combined.ts", AudioOutput::kM4a, "aac", true},
      {"audio.mp3", AudioOutput::kMp3, "mp3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    MediaFacts out = Convert(c.source, c.output, c.codec);
    MediaFacts source = Read(files_.Get(c.source));
    ASSERT_TRUE(out.Find("audio") && source.Find("audio"));
    const MediaFacts::Stream& audio = *source.Find("audio");
    // The whole lists are compared, so a lost, added or re-encoded packet shows up. A 200-byte
    // ADTS frame with a 7-byte header must come out as 193 bytes.
    EXPECT_EQ(out.Find("audio")->packet_sizes, c.adts ? audio.payload_sizes : audio.packet_sizes);
    if (c.output == AudioOutput::kM4a) {
      EXPECT_EQ(out.tags["major_brand"], "M4A ");
    }
  }
}

TEST_F(AudioConvertTest, EncodesOtherCodecsToAacForM4a) {
  for (const std::string source : {"audio.webm", "audio.mp3", "surround.wav"}) {
    SCOPED_TRACE(source);
    MediaFacts out = Convert(source, AudioOutput::kM4a, "aac");
    EXPECT_EQ(out.tags["major_brand"], "M4A ");
  }
}

TEST_F(AudioConvertTest, FailsWithTheReasonNamingTheSourceAndLeavesNoOutput) {
  const std::string missing = files_.Path("missing.m4a");
  struct Case {
    std::string source;
    std::string reason;
  };
  // The first source opens but was made without an audio stream; the second is only a path, never
  // created, so opening it fails.
  const std::vector<Case> cases = {
      {files_.Get("video.mp4"), "no audio"},
      {missing, "No such file"},
  };
  for (AudioOutput output : {AudioOutput::kMp3, AudioOutput::kM4a}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.source);
      AudioInput in{c.source, files_.Path("out"), output, kTitle};
      Status status = ConvertAudio(in, MediaJob{});
      ASSERT_FALSE(status.ok());
      EXPECT_THAT(status.message(), HasSubstr(c.source));
      EXPECT_THAT(status.message(), HasSubstr(c.reason));
      EXPECT_FALSE(fs::exists(in.out_path));
    }
  }
}

TEST_F(AudioConvertTest, EndsStoppedOnceTheJobIsStoppedAndLeavesNoOutput) {
  struct Case {
    std::string source;
    AudioOutput output;
  };
  // Encoding, and copying.
  const std::vector<Case> cases = {{"combined.mp4", AudioOutput::kMp3},
                                   {"combined.ts", AudioOutput::kM4a}};
  for (const Case& c : cases) {
    // With 0 the very first query asks for a stop; with 30, queries 1 to 30 let the work go on and
    // the 31st stops it partway. The sources must be long enough to bring that many queries, or
    // the conversion would end normally.
    for (int asked_before_stop : {0, 30}) {
      SCOPED_TRACE(c.source + " after " + std::to_string(asked_before_stop));
      AudioInput in{files_.Get(c.source), files_.Path("out"), c.output, kTitle};
      int asked = 0;
      MediaJob job{[&] { return ++asked > asked_before_stop; }, nullptr};
      Status status = ConvertAudio(in, job);
      EXPECT_EQ(status.message(), kMediaJobStopped);
      EXPECT_FALSE(fs::exists(in.out_path));
      // Allows a single further query after the first one that answered true.
      EXPECT_LE(asked, asked_before_stop + 2);
    }
  }
}

TEST_F(AudioConvertTest, ConvertsOnSeveralThreadsAtOnce) {
  // Made before the threads start: the fixture is not thread-safe.
  const std::vector<std::string> sources = {files_.Get("combined.mp4"), files_.Get("audio.webm"),
                                            files_.Get("combined.ts")};
  // Sized before any thread starts and never resized, because each thread holds a reference to its
  // own element.
  std::vector<Status> results(sources.size() * 2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Six jobs over three sources and two outputs: the source follows i % 3 and the output i % 2,
    // so each source is converted once to each format. Job 0 makes an MP3 from combined.mp4 and
    // job 3 an M4A from it.
    AudioInput in{sources[i % sources.size()], files_.Path("out" + std::to_string(i)),
                  i % 2 ? AudioOutput::kM4a : AudioOutput::kMp3, kTitle};
    // `in` is copied because it ends with this pass of the loop, while the thread may still be
    // running.
    threads.emplace_back([in, &result = results[i]] { result = ConvertAudio(in, MediaJob{}); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Status& result : results) EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace strandway
