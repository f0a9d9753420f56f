// What the resolver makes of yt-dlp's account of a page, and of its
// failures.

#include "resolver/ytdlp_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/base64.h"
#include "resolver/ytdlp.h"

namespace strandway::resolver {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pins down what the resolver makes of yt-dlp's JSON: which form is chosen, how the rest are
// ordered and named, and what playlists and failures turn into. A test builds an info object,
// passes it through Describe with a fixed page and uuid, and checks the description that comes
// back, often one table row at a time. Small builders supply the separate video and audio forms.
// Parsing, error text and program lookup are tested by direct calls, and the parse results are
// also described, to show that trimming loses nothing. The tests share constants and helpers but
// no changing state, so they can run in any order.
constexpr char kPage[] = "https://site.example/watch/1";
constexpr char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The page passed here matters in two ways: it is the expected "page" when the info has no
// "webpage_url", and playlist entries that name it as their own page are expected to give their
// media address instead.
json Describe(const json& info) { return DescribeYtDlpInfo(info, kPage, kUuid); }

// Titles travel as base64 inside the description, so they are decoded before comparing. A title
// that does not decode becomes a marker text, which makes the comparison fail readably; a missing
// title makes at() throw, which GoogleTest reports as a failure.
std::string Title(const json& description) {
  Result<std::string> title = DecodeBase64(description.at("title").get<std::string>());
  return title.ok() ? title.value() : "(not base64)";
}

// Turns a failed lookup into a text no expected path equals, so that value() is never called on a
// failed result and the failure message shows what happened.
std::string Found(const Result<std::string>& program) {
  return program.ok() ? program.value() : "(not found)";
}

// The addresses of a description's formats, in order.
std::vector<std::string> Urls(const json& description) {
  std::vector<std::string> urls;
  // Each address is converted from json to std::string on the way in, so a format without a "url",
  // or with one that is not text, throws and fails the test.
  for (const json& format : description.at("formats")) urls.push_back(format.at("url"));
  return urls;
}

TEST(YtDlpDescriptionTest, TheBestFormatWithVideoAndAudioIsChosenAndListedFirst) {
  struct Case {
    const char* name;
    json formats;
    std::string best;
  };
  const Case cases[] = {
      {"highest first, then fastest",
       json::array(
           {{{"url", "https://cdn/360"}, {"protocol", "https"}, {"height", 360}},
            {{"url", "https://cdn/720a"}, {"protocol", "https"}, {"height", 720}, {"tbr", 900}},
            {{"url", "https://cdn/720b"}, {"protocol", "https"}, {"height", 720}, {"tbr", 1500}}}),
       "https://cdn/720b"},
      {"a file before a stream of the same height, however fast",
       json::array(
           {{{"url", "https://cdn/a.m3u8"},
             {"protocol", "m3u8_native"},
             {"height", 720},
             {"tbr", 5000}},
            {{"url", "https://cdn/a.mp4"}, {"protocol", "https"}, {"height", 720}, {"tbr", 100}}}),
       "https://cdn/a.mp4"},
      {"a higher stream before a lower file",
       json::array({{{"url", "https://cdn/b.mp4"}, {"protocol", "https"}, {"height", 480}},
                    {{"url", "https://cdn/b.m3u8"}, {"protocol", "m3u8"}, {"height", 1080}}}),
       "https://cdn/b.m3u8"},
      {"video and audio before video alone, however high",
       json::array({{{"url", "https://cdn/v"},
                     {"protocol", "https"},
                     {"height", 2160},
                     {"acodec", "none"},
                     {"vcodec", "avc1"}},
                    {{"url", "https://cdn/va"},
                     {"protocol", "https"},
                     {"height", 360},
                     {"acodec", "mp4a"},
                     {"vcodec", "avc1"}}}),
       "https://cdn/va"},
      {"unknown codecs count as both; yt-dlp lists the best last",
       json::array(
           {{{"url", "https://cdn/1.mp4"}, {"vcodec", nullptr}}, {{"url", "https://cdn/2.mp4"}}}),
       "https://cdn/2.mp4"},
      {"an audio page: the fastest audio",
       json::array(
           {{{"url", "https://cdn/lo.m4a"}, {"protocol", "https"}, {"vcodec", "none"}, {"abr", 64}},
            {{"url", "https://cdn/hi.m4a"},
             {"protocol", "https"},
             {"vcodec", "none"},
             {"abr", 160}}}),
       "https://cdn/hi.m4a"},
  };
  // The trace names the row in a failure message. A failed EXPECT lets the later rows run, but a
  // key missing from the description makes at() throw and ends the whole test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json description = Describe({{"title", "T"}, {"formats", c.formats}});
    EXPECT_EQ(description.at("best-format").at("url"), c.best);
    EXPECT_EQ(description.at("url"), c.best);
    // The two fields are compared with each other and not with the input, since protocol names are
    // translated on the way. The row whose formats name no protocol must still get one, or at()
    // throws.
    EXPECT_EQ(description.at("protocol"), description.at("best-format").at("protocol"));
    EXPECT_EQ(Urls(description).front(), c.best);
  }
}

// Seven forms go in and four come out. Of those four, listed as dash, audio, master and clip, the
// master wins with 720 lines against 240 and moves to the front; the other three are then read
// backwards, giving clip, audio, dash.
TEST(YtDlpDescriptionTest, FormatsAreWhatTheEngineReads) {
  json info = {
      {"title", "Ünïcode title"},
      {"webpage_url", "https://site.example/watch?v=1"},
      {"thumbnails",
       json::array({{{"url", "https://img/small.jpg"}}, {{"url", "https://img/large.jpg"}}})},
      {"formats", json::array({
                      {{"url", "https://cdn/dash.mpd"}, {"protocol", "http_dash_segments"}},
                      {{"url", "https://cdn/frag"}, {"protocol", "m3u8_native"}, {"has_drm", true}},
                      {{"url", "rtmp://cdn/live"}, {"protocol", "rtmp"}},
                      {{"url", "https://cdn/story"}, {"protocol", "mhtml"}},
                      {{"url", "https://cdn/audio.m4a"},
                       {"protocol", "https"},
                       {"ext", "m4a"},
                       {"vcodec", "none"},
                       {"acodec", "mp4a.40.2"},
                       {"filesize", 1234}},
                      {{"url", "https://cdn/master.m3u8"},
                       {"protocol", "m3u8_native"},
                       {"ext", "mp4"},
                       {"height", 720},
                       {"http_headers", {{"Referer", "https://site.example/"}, {"X-Number", 5}}}},
                      {{"url", "http://cdn/clip"},
                       {"protocol", "http"},
                       {"ext", "unknown_video"},
                       {"height", 240},
                       {"filesize_approx", 99.7}},
                  })}};
  json description = Describe(info);
  EXPECT_EQ(description.at("uuid"), kUuid);
  EXPECT_EQ(Title(description), "Ünïcode title");
  // The info's own "webpage_url" wins over the page handed in by Describe, which differs from it
  // here on purpose.
  EXPECT_EQ(description.at("page"), "https://site.example/watch?v=1");
  // Of the listed thumbnails the last one is expected.
  EXPECT_EQ(description.at("thumbnail"), "https://img/large.jpg");
  // DRM, rtmp and storyboards are left out; the chosen form comes first,
  // the others best first as yt-dlp ranks them (it lists them worst first).
  EXPECT_THAT(Urls(description), ElementsAre("https://cdn/master.m3u8", "http://cdn/clip",
                                             "https://cdn/audio.m4a", "https://cdn/dash.mpd"));
  const json& formats = description.at("formats");
  // Comparing the whole object also fails on a key too many. It shows several rules at once: the
  // extension gains a dot, an unknown size becomes the text "0", "m3u8_native" becomes "m3u8", and
  // the "X-Number" header is dropped because its value is a number and not text.
  EXPECT_EQ(formats[0], json({{"extension", ".mp4"},
                              {"url", "https://cdn/master.m3u8"},
                              {"length", "0"},
                              {"protocol", "m3u8"},
                              {"height", 720},
                              {"http_headers", {{"Referer", "https://site.example/"}}}}));
  // The input's extension is "unknown_video", which names no real file type, so ".mp4" is expected
  // in its place.
  EXPECT_EQ(formats[1].at("extension"), ".mp4");
  // With no exact "filesize" the approximate one is used, cut to a whole number and not rounded:
  // 99.7 gives "99". Lengths are text in the description, not numbers.
  EXPECT_EQ(formats[1].at("length"), "99");
  EXPECT_EQ(formats[1].at("protocol"), "http");
  // The engine's audio downloads look for ".m4a".
  EXPECT_EQ(formats[2].at("extension"), ".m4a");
  EXPECT_EQ(formats[2].at("length"), "1234");
  EXPECT_EQ(formats[2].at("vcodec"), "none");
  EXPECT_EQ(formats[2].at("acodec"), "mp4a.40.2");
  EXPECT_EQ(formats[3].at("protocol"), "dash");
  EXPECT_EQ(description.at("protocol"), "m3u8");
}

// Forms as yt-dlp gives them for the largest video sites: video alone,
// audio alone, a combined one of 360 lines, and streams.
json VideoOnly(const char* url, int height, const char* vcodec = "avc1.640028",
               const char* protocol = "https") {
  // The bitrate is derived from the height, so that a taller video is also a faster one and the
  // two criteria never disagree: 720 lines give 2160, 1080 lines give 3240.
  return {{"url", url},       {"protocol", protocol}, {"ext", "mp4"},     {"height", height},
          {"vcodec", vcodec}, {"acodec", "none"},     {"tbr", height * 3}};
}
// Gives the bitrate as "abr" and sets no "tbr". The test below reads it back as "tbr", so the
// fallback from one to the other is covered as well; adding a "tbr" here would hide it.
json AudioOnly(const char* url, const char* acodec = "mp4a.40.2", const char* ext = "m4a",
               const char* protocol = "https") {
  return {{"url", url},       {"protocol", protocol}, {"ext", ext},
          {"vcodec", "none"}, {"acodec", acodec},     {"abr", 128}};
}
// The form with both sound and picture that competes with the separate ones. At 360 lines it is
// lower than the videos listed beside it, so choosing it would show that the pairing of video with
// audio had failed.
json Combined360(const char* url) {
  return {{"url", url},    {"protocol", "https"},     {"ext", "mp4"},
          {"height", 360}, {"vcodec", "avc1.42001E"}, {"acodec", "mp4a.40.2"}};
}
// Takes the form by value, so the caller's json is unchanged. The form keeps its own "url", which
// lets the test tell whether the manifest's address or the form's was chosen.
json FromManifest(json form, const char* manifest) {
  form["manifest_url"] = manifest;
  return form;
}

// Unlike the earlier row where a 360 form beat a 2160 video without sound, the first two rows list
// an audio form too, so the tall video can be paired with it and wins. In the manifest rows a
// single address is expected to stand for the whole, without an "audio-format".
TEST(YtDlpDescriptionTest, SeparateVideoAndAudioAndStreamsAreDescribed) {
  struct Case {
    const char* name;
    json formats;  // as yt-dlp lists them, worst first
    // The protocol as the description names it, not as yt-dlp does: "http_dash_segments" is
    // expected back as "dash".
    std::string protocol;
    std::string best;
    // Follows the codecs of the pair, not the "ext" of either form: the vp8 video built by
    // VideoOnly says "mp4", its audio says "webm", and ".mkv" is expected.
    std::string extension;
    std::string audio;  // empty: no "audio-format"
  };
  const Case cases[] = {
      {"the best video with the best audio, in MP4",
       json::array({Combined360("https://cdn/c360"), AudioOnly("https://cdn/a.m4a"),
                    VideoOnly("https://cdn/v720", 720), VideoOnly("https://cdn/v1080", 1080)}),
       "https", "https://cdn/v1080", ".mp4", "https://cdn/a.m4a"},
      {"codecs MP4 does not hold: Matroska",
       json::array({Combined360("https://cdn/c360"),
                    AudioOnly("https://cdn/a.webm", "vorbis", "webm"),
                    VideoOnly("https://cdn/v1080.webm", 1080, "vp8")}),
       "https", "https://cdn/v1080.webm", ".mkv", "https://cdn/a.webm"},
      {"DASH: the manifest",
       json::array(
           {Combined360("https://cdn/c360"),
            FromManifest(AudioOnly("https://cdn/dash/a", "mp4a.40.2", "m4a", "http_dash_segments"),
                         "https://cdn/dash/manifest.mpd"),
            FromManifest(VideoOnly("https://cdn/dash/v", 1080, "avc1", "http_dash_segments"),
                         "https://cdn/dash/manifest.mpd")}),
       "dash", "https://cdn/dash/manifest.mpd", ".mp4", ""},
      {"HLS: the master playlist",
       json::array({FromManifest(VideoOnly("https://cdn/240.m3u8", 240, "avc1", "m3u8_native"),
                                 "https://cdn/master.m3u8"),
                    FromManifest(VideoOnly("https://cdn/720.m3u8", 720, "avc1", "m3u8_native"),
                                 "https://cdn/master.m3u8")}),
       "m3u8", "https://cdn/master.m3u8", ".mp4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json description = Describe({{"title", "T"}, {"formats", c.formats}});
    // Stops here with the description printed, since the at() calls below would throw on an error
    // description and say much less.
    ASSERT_FALSE(description.contains("error")) << description.dump();
    EXPECT_EQ(description.at("protocol"), c.protocol);
    EXPECT_EQ(description.at("url"), c.best);
    const json& best = description.at("best-format");
    EXPECT_EQ(best.at("url"), c.best);
    EXPECT_EQ(best.at("extension"), c.extension);
    if (c.audio.empty()) {
      EXPECT_FALSE(description.contains("audio-format"));
    } else {
      const json& audio = description.at("audio-format");
      EXPECT_EQ(audio.at("url"), c.audio);
      EXPECT_EQ(audio.at("vcodec"), "none");
      // The 128 comes from the "abr" that AudioOnly sets.
      EXPECT_EQ(audio.at("tbr"), 128);
      // The chosen forms first, then the others, every one kept.
      EXPECT_EQ(Urls(description).at(1), c.audio);
    }
    // The count stays the same even where a manifest's address is chosen: the DASH row lists three
    // forms and expects three.
    EXPECT_EQ(description.at("formats").size(), c.formats.size());
  }
}

// With no "formats" list, the address, extension and protocol at the top of the info count as its
// single form. There is no "webpage_url" either, so the page is the one handed in by Describe.
TEST(YtDlpDescriptionTest, APageWithOneFormDescribesItAtTheTop) {
  // As yt-dlp describes a page whose og:video names a file.
  json description = Describe(
      {{"title", "OG"}, {"url", "https://cdn/clip.webm"}, {"ext", "webm"}, {"protocol", "https"}});
  EXPECT_EQ(description.at("best-format").at("extension"), ".webm");
  EXPECT_THAT(Urls(description), ElementsAre("https://cdn/clip.webm"));
  EXPECT_EQ(description.at("page"), kPage);
}

// Seven entries go in and five pages come out, in the same order: the bare id and the null are
// skipped without an error. An entry that names the playlist's own page gives its media address,
// since its page would lead back to the same playlist.
TEST(YtDlpDescriptionTest, PlaylistsGiveTheirEntriesPagesInOrder) {
  json info = {
      {"_type", "playlist"},
      {"title", "Feed"},
      {"webpage_url", kPage},
      {"entries",
       json::array({
           {{"_type", "url"}, {"url", "https://cdn/a.mp4"}},
           {{"_type", "url_transparent"}, {"url", "https://site.example/watch/2"}},
           {{"_type", "url"}, {"url", "dQw4w9WgXcQ"}},  // not an address: left out
           nullptr,
           // Resolved already, on a page of its own.
           {{"webpage_url", "https://site.example/watch/3"}, {"url", "https://cdn/3.mp4"}},
           // Several videos of the playlist's page itself: their media.
           {{"webpage_url", kPage}, {"formats", json::array({{{"url", "https://cdn/4.mp4"}}})}},
           // Resolved from its address alone: not the video without its
           // audio, the file with both.
           {{"webpage_url", kPage},
            {"formats",
             json::array(
                 {{{"url", "https://cdn/5-360.mp4"}, {"height", 360}},
                  {{"url", "https://cdn/5-audio.m4a"}, {"vcodec", "none"}},
                  {{"url", "https://cdn/5-video.mp4"}, {"height", 1080}, {"acodec", "none"}}})}},
       })}};
  json description = Describe(info);
  EXPECT_EQ(Title(description), "Feed");
  // A description holds either "entries" or "formats"; a playlist must not carry both.
  EXPECT_FALSE(description.contains("formats"));
  std::vector<std::string> pages;
  for (const json& entry : description.at("entries")) pages.push_back(entry.at("page"));
  EXPECT_THAT(pages, ElementsAre("https://cdn/a.mp4", "https://site.example/watch/2",
                                 "https://site.example/watch/3", "https://cdn/4.mp4",
                                 "https://cdn/5-360.mp4"));
}

// A feed's entries carry the titles the feed gives them, which the engine
// keeps over the names of their files.
TEST(YtDlpDescriptionTest, PlaylistEntriesCarryTheirTitles) {
  // Three kinds of title are tried: a text, none at all, and the number 3, which must be dropped
  // and not turned into "3".
  json info = {{"_type", "playlist"},
               {"title", "My feed"},
               {"entries", json::array({
                               {{"_type", "url_transparent"},
                                {"url", "https://cdn/1/media.mp4"},
                                {"title", "Feed one"}},
                               {{"_type", "url_transparent"}, {"url", "https://cdn/2/media.mp4"}},
                               {{"_type", "url"}, {"url", "https://cdn/3/media.mp4"}, {"title", 3}},
                           })}};
  json description = Describe(info);
  // The arrays are compared whole, so the second and third entries must have no "title" key at
  // all; an empty one would fail. Entry titles are base64, like the title of the description
  // itself.
  EXPECT_EQ(description.at("entries"),
            json::array({{{"page", "https://cdn/1/media.mp4"}, {"title", EncodeBase64("Feed one")}},
                         {{"page", "https://cdn/2/media.mp4"}},
                         {{"page", "https://cdn/3/media.mp4"}}}));
}

// yt-dlp numbers the HTML5 videos of a page after the page's title, "Demo
// page (1)", even the only one: that one is named after the page.
TEST(YtDlpDescriptionTest, APagesOnlyVideoTakesThePagesTitle) {
  // The ending is dropped for one extractor alone, since in another's title "(1)" may be part of
  // the name. The title " (1)" is kept as it is, because cutting it would leave nothing.
  struct Case {
    const char* extractor;
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {"HTML5MediaEmbed", "Demo page (1)", "Demo page"},
      {"HTML5MediaEmbed", "Demo page", "Demo page"},
      {"Generic", "Demo page (1)", "Demo page (1)"},
      {"HTML5MediaEmbed", " (1)", " (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extractor) + ": " + c.title);
    json description = Describe({{"title", c.title},
                                 {"extractor_key", c.extractor},
                                 {"url", "https://site.example/demo.mp4"},
                                 {"protocol", "https"}});
    EXPECT_EQ(Title(description), c.want);
  }
  // What the parse of yt-dlp's output keeps tells the extractor as well.
  json parsed = ParseYtDlpInfo(
      R"j({"title": "Demo page (1)", "extractor_key": "HTML5MediaEmbed", "id": "page-1",)j"
      R"j( "url": "https://site.example/demo.mp4", "protocol": "https"})j");
  EXPECT_EQ(Title(Describe(parsed)), "Demo page");
}

// Covers an info that is not an object, an empty playlist, a page with nothing but a protected
// form, and one without forms. Each must give an error that mentions yt-dlp and still carry the
// uuid.
TEST(YtDlpDescriptionTest, NothingToDownloadIsAnError) {
  const json cases[] = {
      json::array(),
      json{{"_type", "playlist"}, {"entries", json::array()}},
      json{{"title", "DRM only"},
           {"formats", json::array({{{"url", "https://cdn/x"},
                                     {"protocol", "http_dash_segments"},
                                     {"has_drm", true}}})}},
      json{{"title", "no formats at all"}},
  };
  for (const json& info : cases) {
    SCOPED_TRACE(info.dump());
    json description = Describe(info);
    // value() gives an empty text when there is no "error", so the matcher reports the mismatch
    // where at() would throw.
    EXPECT_THAT(description.value("error", ""), HasSubstr("yt-dlp"));
    EXPECT_FALSE(description.contains("formats"));
    EXPECT_FALSE(description.contains("entries"));
    EXPECT_EQ(description.at("uuid"), kUuid);
  }
}

// Most of a large yt-dlp output is what the description never reads
// (fragment lists, subtitles): the parse keeps none of it, and describes the
// page as the whole document does.
TEST(YtDlpDescriptionTest, TheParseKeepsOnlyWhatTheDescriptionReads) {
  // Merged below into both formats and into the media object, so the parse has to drop these at
  // several depths. The fragment holds a "url", a name that is kept elsewhere, so the whole value
  // must be skipped and not just its key.
  const json unread = {{"fragments", json::array({{{"url", "https://cdn/f1"}, {"duration", 5}}})},
                       {"format_note", "DASH"}};
  // The headers mix names the description never reads with "ext", which is also the name of a
  // format's field and here holds a number. They must survive as a block, not be filtered by name.
  json format = {
      {"url", "https://cdn/720"},
      {"protocol", "https"},
      {"height", 720},
      {"ext", "mp4"},
      {"vcodec", "avc1"},
      {"acodec", "mp4a"},
      {"filesize", 1234},
      {"http_headers", {{"User-Agent", "UA"}, {"Referer", "https://site/"}, {"ext", 1}}}};
  format.update(unread);
  json audio = {{"url", "https://cdn/audio"}, {"protocol", "https"}, {"vcodec", "none"},
                {"acodec", "opus"},           {"abr", 130},          {"ext", "webm"}};
  audio.update(unread);
  json media = {{"title", "Clip"},
                {"webpage_url", "https://site.example/watch/1"},
                {"thumbnails", json::array({{{"url", "https://i/1.jpg"}, {"width", 120}}})},
                {"subtitles", {{"en", json::array({{{"url", "https://s/en.vtt"}}})}}},
                {"formats", json::array({audio, format})}};
  media.update(unread);
  json playlist = {
      {"_type", "playlist"},
      {"webpage_url", "https://site.example/list"},
      {"title", "List"},
      {"entries", json::array({{{"_type", "url"}, {"url", "https://site.example/2"}}, media})}};
  // The playlist holds the same media one level deeper, next to a plain link, so trimming is
  // checked inside entries too.
  for (const json& info : {media, playlist}) {
    SCOPED_TRACE(info.at("title").get<std::string>());
    const std::string text = info.dump();
    const json kept = ParseYtDlpInfo(text);
    // Searching the dumped text finds a leftover key at any depth. These three checks catch a
    // parse that keeps too much; the comparison of descriptions after them catches one that drops
    // too much.
    EXPECT_EQ(kept.dump().find("fragments"), std::string::npos) << kept.dump();
    EXPECT_EQ(kept.dump().find("subtitles"), std::string::npos) << kept.dump();
    EXPECT_EQ(kept.dump().find("format_note"), std::string::npos) << kept.dump();
    EXPECT_EQ(Describe(kept), Describe(json::parse(text)));
  }
  // Index 1 is the video form, as the media lists the audio first.
  const json kept = ParseYtDlpInfo(media.dump());
  EXPECT_EQ(kept.at("formats").at(1).at("http_headers"), format.at("http_headers"))
      << "headers are kept whole, whatever their names";
  // A trailing comma makes the text invalid JSON. The parse must report that through a discarded
  // value and not by throwing, so callers have to check is_discarded() before using the result.
  EXPECT_TRUE(ParseYtDlpInfo(media.dump() + ",").is_discarded());
}

// The last "ERROR:" line counts, without that prefix and without a bracketed extractor name after
// it: "ERROR: [youtube] abc: Private video" becomes "abc: Private video". With no such line the
// last line that is not blank is used, as for a traceback, and empty output stays empty.
TEST(YtDlpDescriptionTest, YtDlpsMessagesAreCleanedOfTheirPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"ERROR: Unsupported URL: https://x/\n", "Unsupported URL: https://x/"},
      {"[generic] Extracting\nERROR: [youtube] abc: Private video. Sign in\n",
       "abc: Private video. Sign in"},
      {"WARNING: one\nERROR: [generic] first\nERROR: the last counts\n", "the last counts"},
      {"Traceback (most recent call last):\n  File x\nKeyError: 'id'\n\n", "KeyError: 'id'"},
      {"", ""},
  };
  for (const auto& [said, shown] : cases) EXPECT_EQ(YtDlpErrorText(said), shown) << said;
}

TEST(YtDlpDescriptionTest, ProgramsAreFoundOnTheSearchPathOnly) {
  // The search path is a list of folders separated by colons; a folder that does not exist is
  // passed over and the next one tried.
  EXPECT_EQ(Found(FindProgram("sh", "/nonexistent:/bin")), "/bin/sh");
  // A name that is already a path is taken as it stands, so the empty search path does not matter.
  EXPECT_EQ(Found(FindProgram("/bin/sh", "")), "/bin/sh");
  EXPECT_FALSE(FindProgram("sh", "/nonexistent").ok());
  EXPECT_FALSE(FindProgram("sh", "").ok()) << "the working folder is never searched";
  const std::string plain = ::testing::TempDir() + "/not-a-program";
  // The temporary stream is destroyed at the end of this statement, so the text is written and the
  // file closed before its permissions change.
  std::ofstream(plain) << "text";
  // Replaces the permissions outright, so no execute bit is left whatever the defaults for new
  // files are. The file exists and can be read, which leaves the missing execute bit as the reason
  // for the lookup to fail.
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(FindProgram(plain, "/bin").ok()) << "not executable";
  // Reached even when a check above fails, because EXPECT does not end the test, so the file is
  // not left behind.
  std::filesystem::remove(plain);
}

}  // namespace
}  // namespace strandway::resolver
