#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

// Short media files made with the ffmpeg program for the media operations'
// tests, and what FFmpeg's libraries read back from a file.
namespace strandway::testing {

// What a media file holds, read packet by packet.
struct MediaFacts {
  struct Stream {
    std::string type;   // "video", "audio"...
    std::string codec;  // "h264", "aac"...
    int sample_rate = 0;
    int channels = 0;
    double start = 0;  // seconds
    std::vector<int> packet_sizes;
    // The packets' bytes without the ADTS header in front of each, for AAC
    // read from MPEG-TS: what MP4 keeps of them.
    std::vector<int> payload_sizes;
  };
  std::string format;                       // the demuxer: "mp3", "mov,mp4,m4a,3gp,3g2,mj2"...
  double duration = 0;                      // seconds
  std::map<std::string, std::string> tags;  // the file's metadata: "title", "major_brand"...
  std::vector<Stream> streams;

  int Count(const std::string& type) const;
  const Stream* Find(const std::string& type) const;
};

// Reads `path` with libavformat; nothing, with the reason in `error`, when
// it cannot.
std::optional<MediaFacts> ReadMediaFacts(const std::string& path, std::string* error);

// Files in a scratch folder, each made on first use from a recipe: 2 s of
// lavfi's test picture (160x120) and a sine tone.
class MediaFiles {
 public:
  // True when the ffmpeg program is on the PATH.
  static bool Available();

  // The path of the file `name` ("video.mp4", "audio.m4a", "video.webm",
  // "audio.webm", "combined.mp4", "combined.ts", "audio.mp3",
  // "surround.wav"), made now unless it was; empty (and a test failure)
  // when ffmpeg fails.
  std::string Get(const std::string& name);
  // A path in the scratch folder for an output.
  std::string Path(const std::string& name) const { return scratch_.path() + "/" + name; }
  // Runs ffmpeg with `args` in the scratch folder; false (and a test
  // failure) when it fails.
  bool Ffmpeg(const std::vector<std::string>& args) const;

 private:
  ScratchDir scratch_;
  std::map<std::string, std::string> made_;
};

// A test of files that ffmpeg makes, skipped where it is missing.
class MediaFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MediaFiles::Available()) GTEST_SKIP() << "ffmpeg is needed on PATH to make media";
  }

  // What the file at `path` holds; a failure of the test when it cannot be
  // read.
  MediaFacts Read(const std::string& path) {
    std::string error;
    std::optional<MediaFacts> facts = ReadMediaFacts(path, &error);
    EXPECT_TRUE(facts) << error;
    return facts.value_or(MediaFacts{});
  }

  MediaFiles files_;
};

}  // namespace strandway::testing
