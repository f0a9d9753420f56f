// The choice an addition names on the command line and in the web page, and
// the settings it sends.

#include "cli/download_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace strandway::cli {
namespace {

using ::testing::HasSubstr;

// A row's text may end in "p" and may be "best" in any letter case, which gives 0, as "0" does.
// Signs, inner spaces and other trailing letters are refused; "72O" ends in the letter O, not a
// zero. "99999999999" does not fit in an int32_t, so it must be refused rather than wrapped into
// some smaller number.
TEST(DownloadChoiceTest, QualityIsANumberOfLinesOrBest) {
  struct Case {
    const char* text;
    int32_t lines;  // -1: refused
  };
  const Case cases[] = {
      {"720", 720}, {"2160", 2160}, {"1080p", 1080},     {"576", 576}, {"best", 0}, {"BEST", 0},
      {"0", 0},     {"", -1},       {"p", -1},           {"-720", -1}, {"72O", -1}, {"720i", -1},
      {"7 20", -1}, {"100001", -1}, {"99999999999", -1}, {"hd", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int32_t> lines = ParseQuality(c.text);
    // Zero is an accepted result, so only the negative marker selects the refusal branch.
    if (c.lines >= 0) {
      // ASSERT leaves the test here, so value() is not read from a failed result.
      ASSERT_TRUE(lines.ok()) << lines.status().message();
      EXPECT_EQ(lines.value(), c.lines);
    } else {
      ASSERT_FALSE(lines.ok());
      EXPECT_THAT(lines.status().message(),
                  HasSubstr("is no quality: give the video's lines at most, such as 1080"));
    }
  }
}

// Input may be in another letter case, but the result has one fixed spelling: "M4A" gives "M4a".
TEST(DownloadChoiceTest, AudioIsMp3OrM4a) {
  EXPECT_EQ(ParseAudio("mp3").value(), "Mp3");
  EXPECT_EQ(ParseAudio("M4A").value(), "M4a");
  for (const char* refused : {"", "aac", "mp4", "flac"}) {
    SCOPED_TRACE(refused);
    Result<std::string> format = ParseAudio(refused);
    ASSERT_FALSE(format.ok());
    EXPECT_THAT(format.status().message(), HasSubstr("give mp3 or m4a"));
  }
}

// An addition that names no choice sends the configured default, so that
// the engine's default format and cap hold for it.
TEST(DownloadChoiceTest, AnAdditionSendsItsChoiceElseTheConfiguredDefault) {
  // Returns an optional so that rows can hold std::nullopt in the same field, for a configuration
  // that is not known.
  auto config = [](const std::string& format, int32_t max_height) {
    rpc::Configuration c;
    c.output_format = format;
    c.max_height = max_height;
    return std::optional<rpc::Configuration>(c);
  };
  struct Case {
    const char* name;
    DownloadChoice choice;
    std::optional<rpc::Configuration> config;
    const char* format;
    int32_t max_height;
  };
  // In a choice, std::nullopt leaves a field to the configuration, while 0 is a choice of its own:
  // over a configured 720 it gives 0. Audio carries no cap, so Mp3 with 720 sends 0. A cap named
  // alone asks for video, so 480 over a default of Mp3 sends Mp4 with 480.
  const Case cases[] = {
      {"default audio", {}, config("Mp3", 0), "Mp3", 0},
      {"default audio, a file's letter case", {}, config("m4a", 0), "M4a", 0},
      {"default cap", {}, config("Mp4", 720), "Mp4", 720},
      {"no cap on the audio", {}, config("Mp3", 720), "Mp3", 0},
      {"unknown default format", {}, config("Avi", 480), "Mp4", 480},
      {"configuration unknown", {}, std::nullopt, "Mp4", 0},
      {"audio named", {"M4a", std::nullopt}, config("Mp4", 720), "M4a", 0},
      {"cap named over a default audio", {std::nullopt, 480}, config("Mp3", 0), "Mp4", 480},
      {"best named over a default cap", {std::nullopt, 0}, config("Mp4", 720), "Mp4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rpc::DownloadSettings settings = SettingsFor(c.choice, c.config);
    EXPECT_EQ(settings.output_format, c.format);
    EXPECT_EQ(settings.max_height, c.max_height);
  }
}

TEST(DownloadChoiceTest, ChoiceTextIsShortAndEmptyForTheBestVideo) {
  struct Case {
    const char* format;
    int32_t max_height;
    const char* text;
  };
  // The three escaped bytes are the UTF-8 form of "≤". The literal is split after them because a
  // hex escape takes every hex digit that follows, so "\xa4" would swallow the digits of "720p".
  // An empty format reads as video, and a negative height as no cap.
  const Case cases[] = {
      {"Mp3", 0, "mp3"},
      {"M4a", 0, "m4a"},
      {"Mp4", 720,
       "\xe2\x89\xa4"
       "720p"},
      {"", 1080,
       "\xe2\x89\xa4"
       "1080p"},
      {"Mp4", 0, ""},
      {"", 0, ""},
      {"Mp4", -5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    rpc::DownloadSettings settings;
    settings.output_format = c.format;
    settings.max_height = c.max_height;
    EXPECT_EQ(ChoiceText(settings), c.text);
  }
}

}  // namespace
}  // namespace strandway::cli
