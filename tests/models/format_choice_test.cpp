/*
 * Checks which of a page's listed forms is downloaded, and how the facts behind that choice are
 * read from JSON. The table test builds lists of FormatFacts with small helpers, hands them to
 * ChooseFormats with a height cap or an audio-only wish, and compares the indexes, the manifest
 * flag and the extension it returns. The other tests cover what the choice rests on: which codecs
 * fit MP4, and how FactsOfFormat treats members that are absent or of the wrong type.
 */
#include "models/format_choice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace strandway {
namespace {

// A form as a resolver lists it.
FormatFacts Form(const char* vcodec, const char* acodec, double height, double tbr,
                 const char* protocol = "https", const char* extension = ".mp4") {
  // The codec "none" says that the form lacks that kind of stream, while an empty codec says that
  // nothing is known about it; HasVideo and HasAudio count the unknown as present. Height and rate
  // use 0 for unknown. DRM and the manifest address keep the defaults of FormatFacts unless the
  // helpers below set them.
  FormatFacts form;
  form.vcodec = vcodec;
  form.acodec = acodec;
  form.height = height;
  form.tbr = tbr;
  form.protocol = protocol;
  form.extension = extension;
  return form;
}

FormatFacts Drm(FormatFacts form) {
  // Works on a copy, so the forms shared by the table's rows stay as they are.
  form.has_drm = true;
  return form;
}

FormatFacts FromManifest(FormatFacts form, const char* manifest) {
  form.manifest_url = manifest;
  return form;
}

// The choice is given as indexes into the list, where 0 is a valid answer, so "nothing chosen"
// needs a value outside the numbers.
constexpr std::optional<size_t> kNone = std::nullopt;

TEST(FormatChoiceTest, ChoosesAsYtDlpsDefaultDoes) {
  struct Case {
    const char* name;
    std::vector<FormatFacts> forms;
    // The height cap and then whether only audio is wanted. Empty braces mean no cap and video,
    // and a cap of 0 beside the audio-only flag is no cap either.
    QualityChoice choice;
    std::optional<size_t> main;
    // Set only when a second form is to be merged with the main one. A combined form, a stream
    // taken by its manifest and an audio-only choice leave it empty.
    std::optional<size_t> audio;
    bool manifest;
    // What the result will be, not what the parts are: a merged pair becomes .mp4 or .mkv, a
    // single form keeps its own extension, and no choice gives an empty one.
    std::string extension;
  };
  const FormatFacts v1080 = Form("avc1.640028", "none", 1080, 4000);
  const FormatFacts v720 = Form("avc1.4d401f", "none", 720, 2000);
  // VP9 from a .webm file still fits MP4, so merged with m4a it ends as .mp4, while chosen alone
  // it stays .webm.
  const FormatFacts v480 = Form("vp09.00.30.08", "none", 480, 900, "https", ".webm");
  const FormatFacts v360 = Form("avc1.4d401e", "none", 360, 500);
  const FormatFacts m4a = Form("none", "mp4a.40.2", 0, 128, "https", ".m4a");
  // Two kbit/s faster than m4a, which is enough to win where only the rate decides.
  const FormatFacts opus = Form("none", "opus", 0, 130, "https", ".webm");
  const FormatFacts c360 = Form("avc1.42001E", "mp4a.40.2", 360, 600);
  const FormatFacts c720 = Form("avc1.64001F", "mp4a.40.2", 720, 1500);
  // Height decides first, then codecs that fit MP4, then the rate. At 720 lines the pair brings
  // 2000 + 128 = 2128 kbit/s and beats the combined 1500, but loses to a combined 3000. With a cap
  // of 480, the 480-line video at index 2 is merged with the audio at index 4 and beats the
  // combined 360. With a cap of 144 nothing is low enough, so the lowest video, 720 at index 1, is
  // taken instead of failing.
  const Case cases[] = {
      {"a higher pair beats the best combined form",
       {c360, v720, m4a, v1080},
       {},
       3,
       2,
       false,
       ".mp4"},
      {"a higher combined form beats the pair", {v360, m4a, c720}, {}, 2, kNone, false, ".mp4"},
      {"at equal height the faster wins: the pair (2000 + 128 kbit/s)",
       {c720, v720, m4a},
       {},
       1,
       2,
       false,
       ".mp4"},
      {"at equal height the faster wins: the combined form",
       {Form("avc1", "mp4a", 720, 3000), v720, m4a},
       {},
       0,
       kNone,
       false,
       ".mp4"},
      {"a cap of 480 takes the best within it",
       {v1080, v720, v480, v360, m4a, c360},
       {480, false},
       2,
       4,
       false,
       ".mp4"},
      {"a cap of 480 with combined forms only",
       {c720, c360},
       {480, false},
       1,
       kNone,
       false,
       ".mp4"},
      {"nothing as low as the cap: the lowest",
       {v1080, v720, m4a},
       {144, false},
       1,
       2,
       false,
       ".mp4"},
      {"forms of unknown height count as within the cap",
       {Form("", "", 0, 0), c720},
       {480, false},
       0,
       kNone,
       false,
       ".mp4"},
      {"at equal height codecs that fit MP4 come first, however fast",
       {Form("vp8", "none", 1080, 9000, "https", ".webm"), v1080, m4a},
       {},
       1,
       2,
       false,
       ".mp4"},
      {"merged audio that fits MP4 comes first, however fast",
       {v1080, Form("none", "vorbis", 0, 500, "https", ".webm"), opus},
       {},
       0,
       2,
       false,
       ".mp4"},
      {"a pair that does not fit MP4 is Matroska",
       {Form("vp8", "none", 1080, 9000, "https", ".webm"),
        Form("none", "vorbis", 0, 500, "https", ".webm")},
       {},
       0,
       1,
       false,
       ".mkv"},
      {"DRM never", {Drm(v1080), m4a, c360, Drm(c720)}, {}, 2, kNone, false, ".mp4"},
      {"forms of other protocols never",
       {Form("avc1", "mp4a", 1080, 0, "rtmp"), Form("", "", 1080, 0, "mhtml"), c360},
       {},
       2,
       kNone,
       false,
       ".mp4"},
      {"video and audio before video alone, however high",
       {Form("avc1", "none", 2160, 0), c360},
       {},
       1,
       kNone,
       false,
       ".mp4"},
      {"video alone when there is nothing else", {v480}, {}, 0, kNone, false, ".webm"},
      {"an audio page gives its best audio", {m4a, opus}, {}, 1, kNone, false, ".webm"},
      {"a higher HLS stream is its master",
       {c720, FromManifest(Form("avc1", "mp4a", 1080, 5000, "m3u8_native"), "https://m/master")},
       {},
       1,
       kNone,
       true,
       ".mp4"},
      {"a higher DASH video is its manifest",
       {v720, m4a, FromManifest(Form("vp9", "none", 1440, 0, "http_dash_segments"), "https://m/d")},
       {},
       2,
       kNone,
       true,
       ".mp4"},
      {"at equal height a file before a stream, however fast",
       {Form("avc1", "mp4a", 720, 5000, "m3u8"), Form("avc1", "mp4a", 720, 100)},
       {},
       1,
       kNone,
       false,
       ".mp4"},
      {"the cap holds for streams",
       {Form("avc1", "mp4a", 1080, 5000, "m3u8"), Form("avc1", "mp4a", 480, 1200, "m3u8"), c360},
       {480, false},
       1,
       kNone,
       true,
       ".mp4"},
      {"audio only: the fastest audio-only form",
       {c720, Form("none", "opus", 0, 64, "https", ".webm"), opus, m4a},
       {0, true},
       2,
       kNone,
       false,
       ".webm"},
      {"audio only: the first .m4a one among equals",
       {Form("none", "opus", 0, 128, "https", ".webm"), m4a,
        Form("none", "mp4a.40.5", 0, 128, "https", ".m4a")},
       {0, true},
       1,
       kNone,
       false,
       ".m4a"},
      {"audio only: no cap applies", {v1080, m4a}, {144, true}, 1, kNone, false, ".m4a"},
      {"audio only: a file before a stream",
       {Form("none", "mp4a", 0, 256, "http_dash_segments"), m4a},
       {0, true},
       1,
       kNone,
       false,
       ".m4a"},
      {"audio only: a stream's audio when no file has it alone",
       {c360, Form("none", "mp4a", 0, 128, "http_dash_segments")},
       {0, true},
       1,
       kNone,
       true,
       ".mp4"},
      {"audio only: else the best combined form",
       {v1080, c360, c720},
       {0, true},
       2,
       kNone,
       false,
       ".mp4"},
      {"audio only: of combined forms of unknown facts the first .m4a one",
       {Form("", "", 0, 0, "", ".webm"), Form("", "", 0, 0, "", ".m4a"),
        Form("", "", 0, 0, "", ".m4a")},
       {0, true},
       1,
       kNone,
       false,
       ".m4a"},
      {"audio only: video alone has none", {v1080, Drm(m4a)}, {0, true}, kNone, kNone, false, ""},
      {"no forms", {}, {}, kNone, kNone, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormatPick pick = ChooseFormats(c.forms, c.choice);
    EXPECT_EQ(pick.main, c.main);
    EXPECT_EQ(pick.audio, c.audio);
    EXPECT_EQ(pick.manifest, c.manifest);
    EXPECT_EQ(pick.extension, c.extension);
  }
}

// The match goes by the codec's family, in any letter case, and ignores the profile after the dot.
TEST(FormatChoiceTest, CodecsThatFitMp4) {
  for (const char* vcodec : {"avc1.64001F", "AVC1", "h264", "hvc1.1.6.L93", "hev1", "av01.0.08M.08",
                             "vp09.00.40.08", "vp9"}) {
    EXPECT_TRUE(FitsMp4Video(vcodec)) << vcodec;
  }
  // An empty name is refused here although it counts as video elsewhere: an unknown codec may be
  // played, but it is not assumed to fit MP4.
  for (const char* vcodec : {"vp8", "theora", "none", ""}) {
    EXPECT_FALSE(FitsMp4Video(vcodec)) << vcodec;
  }
  for (const char* acodec : {"mp4a.40.2", "aac", "opus", "mp3"}) {
    EXPECT_TRUE(FitsMp4Audio(acodec)) << acodec;
  }
  for (const char* acodec : {"vorbis", "flac", "ac-3", "none", ""}) {
    EXPECT_FALSE(FitsMp4Audio(acodec)) << acodec;
  }
}

TEST(FormatChoiceTest, FactsAreReadFromAFormatObject) {
  // The address and the length are not among the facts and must not disturb the reading of the
  // others.
  const nlohmann::json format = {
      {"vcodec", "avc1"},     {"acodec", "none"},    {"height", 720},       {"tbr", 1500.5},
      {"protocol", "dash"},   {"extension", ".mp4"}, {"manifest_url", "M"}, {"has_drm", true},
      {"url", "https://cdn"}, {"length", "5"}};
  const FormatFacts facts = FactsOfFormat(format);
  EXPECT_EQ(facts.vcodec, "avc1");
  EXPECT_EQ(facts.acodec, "none");
  EXPECT_EQ(facts.height, 720);
  // 1500.5 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(facts.tbr, 1500.5);
  // "dash" is a second spelling, beside the "http_dash_segments" of the table above, that leads to
  // the DASH transport.
  EXPECT_EQ(TransportOf(facts), FormatTransport::kDash);
  EXPECT_EQ(facts.extension, ".mp4");
  EXPECT_EQ(facts.manifest_url, "M");
  EXPECT_TRUE(facts.has_drm);
  // Members of other kinds count as absent: a form that says nothing.
  const FormatFacts odd = FactsOfFormat(
      {{"vcodec", 5}, {"height", "720"}, {"tbr", -3}, {"has_drm", "yes"}, {"protocol", nullptr}});
  // Its video codec is a number and its audio codec is absent. Both read as unknown, and unknown
  // counts as present.
  EXPECT_TRUE(HasVideo(odd));
  EXPECT_TRUE(HasAudio(odd));
  // Text is not converted to a number: "720" gives 0, the same as no height. The negative rate
  // below becomes 0 too.
  EXPECT_EQ(odd.height, 0);
  EXPECT_EQ(odd.tbr, 0);
  EXPECT_FALSE(odd.has_drm);
  // Without a usable protocol the form counts as a plain file.
  EXPECT_EQ(TransportOf(odd), FormatTransport::kFile);
  // Something other than an object gives empty facts instead of an exception.
  EXPECT_EQ(FactsOfFormat(nlohmann::json::array()).vcodec, "");
}

}  // namespace
}  // namespace strandway
