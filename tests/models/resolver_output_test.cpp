/*
 * Exercises the conversion of a resolver's JSON description into media records: a single item with
 * its chunks, or a playlist with its entries. Most tests start from the small valid JSON of
 * ItemJson or ListJson, change a few members, dump it to text and pass it through Convert, which
 * returns both the conversion's result and what it printed. Tests that use the fixture need the
 * process-wide library open in a scratch directory, because a converted item or list carries a
 * proposed path. The plain tests call the chunk conversion, the description parser and
 * MediaInitMediaList directly and need no such setup. Failures are expected as a status whose
 * message names the member at fault, with no media beside it.
 */
#include "models/resolver_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "models/base64.h"
#include "models/media_database.h"
#include "support/scratch_dir.h"
#include "support/working_dir.h"

namespace strandway {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WorkingDirectory;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The two pages have the same path and query and differ in their host, so a difference in how
// thumbnails are treated comes from the site alone.
const char kSitePage[] = "https://www.youtube.com/watch?v=42";
const char kOtherPage[] = "https://example.org/watch?v=42";

using Headers = std::map<std::string, std::string>;

// Reads the directory at the time of the call. Expected paths therefore have to be built inside a
// test body, once the fixture has moved into its scratch directory; a constant initialised earlier
// would hold another directory.
std::string Cwd() { return std::filesystem::current_path().string(); }

// The smallest description of an item.
Json ItemJson() {
  // An empty "formats" array is enough to have the description read as an item; with null there,
  // and no entries, nothing is converted. The title travels as base64 and is decoded for the file
  // name. The page is not the site's, so a thumbnail added by a test stays as given.
  return {{"uuid", kUuid},
          {"title", EncodeBase64("My Video")},
          {"page", kOtherPage},
          {"formats", Json::array()},
          {"best-format", {{"extension", ".mp4"}}}};
}

// Without "formats" the description is read as a playlist. The entry pages are numbered from 0 and
// so are distinct, which matters because a repeated page is dropped from the list.
Json ListJson(int entries) {
  Json json = {{"uuid", kUuid}, {"title", EncodeBase64("Music")}, {"page", kOtherPage}};
  // Set even when no entries follow: ListJson(0) must describe an empty playlist, whereas an
  // absent "entries" would convert to nothing.
  json["entries"] = Json::array();
  for (int i = 0; i < entries; ++i) {
    json["entries"].push_back({{"page", "https://example.org/" + std::to_string(i)}});
  }
  return json;
}

struct Converted {
  ConvertedMedia result;
  std::string stdout_text;
};

// Runs one conversion with stdout captured. GoogleTest keeps a single stdout capture at a time, so
// it is ended here before returning, and a caller must not hold one of its own. The conversion is
// finished before the captured text is fetched, so its output is complete.
Converted Convert(const std::string& text) {
  CaptureStdout();
  ConvertedMedia result = YouToMedia(text);
  return {std::move(result), GetCapturedStdout()};
}

// Holds for failed conversions as well as for descriptions of nothing, so the caller checks the
// status itself. The text is empty here too, although a successful conversion hands back its input
// text.
void ExpectNoMedia(const ConvertedMedia& converted) {
  EXPECT_FALSE(converted.media.has_value());
  EXPECT_TRUE(converted.items.empty());
  EXPECT_EQ(converted.text, "");
}

// Each test runs in a scratch working directory with the process-wide
// library open there, so that paths are proposed at once and inside it.
class ResolverOutputTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so the library opens with the scratch directory
  // already current. A failed assertion here makes GoogleTest skip the test body but still call
  // TearDown. TearDown in turn runs before the members are destroyed, so the library closes while
  // the scratch directory is still current.
  void SetUp() override { ASSERT_TRUE(GetMediaDatabase().Open().ok()); }
  void TearDown() override { GetMediaDatabase().Close(); }

  // The item `json` converts to; fails the test when there is none.
  rpc::MediaItem ConvertItem(const Json& json, std::string* stdout_text = nullptr) {
    // ASSERT macros need a function that returns void, so this helper records its failures and
    // goes on. After "no item" the caller gets a default MediaItem, and its own comparisons may
    // then fail as well; the first failure is the one to look at.
    Converted converted = Convert(json.dump());
    if (stdout_text != nullptr) *stdout_text = converted.stdout_text;
    EXPECT_TRUE(converted.result.status.ok()) << converted.result.status.message();
    if (!converted.result.media ||
        !std::holds_alternative<rpc::MediaItem>(*converted.result.media)) {
      ADD_FAILURE() << "no item";
      return rpc::MediaItem();
    }
    return std::get<rpc::MediaItem>(*converted.result.media);
  }

  // The order of these two matters: inside_ is initialised from scratch_.path(), and members are
  // destroyed in reverse, so the working directory object goes before the directory it points
  // into.
  ScratchDir scratch_;
  WorkingDirectory inside_{scratch_.path()};
};

TEST_F(ResolverOutputTest, DescriptionsOfNothingConvertWithoutError) {
  // Two things have to be present before anything is read. Without a "uuid", or with a null one,
  // even an "error" member or a "best-format" is ignored. With a "uuid" but neither "formats" nor
  // "entries", there is still nothing to convert, and null counts as absent for both.
  const char* const texts[] = {
      "{}",
      "null",
      R"({"title": "eA==", "page": "p", "formats": []})",
      R"({"error": "no identifier, so not read"})",
      R"({"uuid": null, "formats": [], "best-format": {"extension": ".mp4"}})",
      R"({"uuid": "u", "title": "eA==", "page": "p"})",
      R"({"uuid": "u", "title": "eA==", "page": "p", "formats": null, "entries": null})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Converted converted = Convert(text);
    EXPECT_TRUE(converted.result.status.ok()) << converted.result.status.message();
    ExpectNoMedia(converted.result);
    EXPECT_EQ(converted.stdout_text, "");
  }
}

TEST_F(ResolverOutputTest, TextThatIsNotAnObjectIsAnError) {
  struct Case {
    std::string text;
    std::string want_in_error;
  };
  // The first four are not one complete JSON value: nothing, an open brace, a trailing comma, and
  // a second value after the first. The other four parse but are not objects, and the message
  // names the kind found. A bare null is not among them, as it converts to nothing without an
  // error.
  const Case cases[] = {
      {"", "parse error"},
      {"{", "parse error"},
      {R"({"uuid": "u",})", "parse error"},
      {R"({"uuid": "u"} {})", "parse error"},
      {"[1]", "array"},
      {R"("text")", "string"},
      {"42", "number"},
      {"true", "boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConvertedMedia converted = YouToMedia(c.text);
    EXPECT_FALSE(converted.status.ok());
    EXPECT_THAT(converted.status.message(), HasSubstr(c.want_in_error));
    ExpectNoMedia(converted);
  }
}

TEST_F(ResolverOutputTest, ErrorMemberIsTheErrorWhateverElseIsThere) {
  Json error_only = {{"uuid", kUuid}, {"error", "ERROR: Unsupported URL: https://x/"}};
  // This and the list below would convert on their own, so the test shows that "error" wins and
  // that no half-made media is returned with it.
  Json with_item = ItemJson();
  with_item["error"] = "ERROR: Unsupported URL: https://x/";
  Json with_list = ListJson(2);
  with_list["error"] = "ERROR: Unsupported URL: https://x/";
  // The presence of the member decides, not its content: an empty string still gives a failed
  // status, whose message is then empty.
  Json empty_text = {{"uuid", kUuid}, {"error", ""}};
  for (const Json& json : {error_only, with_item, with_list, empty_text}) {
    SCOPED_TRACE(json.dump());
    Converted converted = Convert(json.dump());
    EXPECT_FALSE(converted.result.status.ok());
    EXPECT_EQ(converted.result.status.message(), json["error"].get<std::string>());
    ExpectNoMedia(converted.result);
    EXPECT_EQ(converted.stdout_text, "");
  }
}

TEST_F(ResolverOutputTest, ItemFromAFullDescription) {
  Json json = ItemJson();
  json["thumbnail"] = "https://example.org/t/large.jpg";
  // A header with an empty value is kept as a header, not treated as missing.
  json["best-format"]["http_headers"] = {{"Referer", "https://example.org/"}, {"X-Empty", ""}};
  json["best-format"]["url"] = "https://cdn.example.org/v.mp4";
  // The length is a string of decimal digits; a JSON number here would be an error.
  json["best-format"]["length"] = "1048576";
  json["entries"] = 5;  // not read when there are formats
  const std::string text = json.dump();

  Converted converted = Convert(text);
  ASSERT_TRUE(converted.result.status.ok()) << converted.result.status.message();
  ASSERT_TRUE(converted.result.media.has_value());
  ASSERT_TRUE(std::holds_alternative<rpc::MediaItem>(*converted.result.media));
  EXPECT_TRUE(converted.result.items.empty());
  EXPECT_EQ(converted.result.text, text);
  // The description names no protocol, so the printed line shows the default after it was applied.
  EXPECT_EQ(converted.stdout_text, ">>protocol: http\n");

  const auto& item = std::get<rpc::MediaItem>(*converted.result.media);
  EXPECT_TRUE(item.__isset.meta);
  EXPECT_EQ(item.meta.uuid, kUuid);
  EXPECT_EQ(item.meta.title, EncodeBase64("My Video"));
  EXPECT_EQ(item.meta.page, kOtherPage);
  EXPECT_EQ(item.meta.parent, "");
  EXPECT_FALSE(item.meta.is_list);
  EXPECT_FALSE(item.meta.time.empty());
  // The path is the working directory, the decoded title and the best format's extension: "My
  // Video" and ".mp4" give "My Video.mp4". Nothing with that name exists in the fresh directory,
  // so no number is added.
  EXPECT_EQ(item.meta.path, Cwd() + "/My Video.mp4");
  // The flag tells whether a field is present, apart from its content. The map is empty yet marked
  // as set, so a reader of the record sees an empty map and not an absent one.
  EXPECT_TRUE(item.meta.__isset.extend_info);
  EXPECT_TRUE(item.meta.extend_info.empty());
  EXPECT_TRUE(item.meta.__isset.http_headers);
  EXPECT_EQ(item.meta.http_headers,
            (Headers{{"Referer", "https://example.org/"}, {"X-Empty", ""}}));
  EXPECT_EQ(item.extension, ".mp4");
  EXPECT_EQ(item.thumbnail, "https://example.org/t/large.jpg");
  EXPECT_EQ(item.protocol, "http");
  EXPECT_EQ(item.manifest, "");
  ASSERT_EQ(item.chunks.size(), 1u);
  EXPECT_EQ(item.chunks[0].url, "https://cdn.example.org/v.mp4");
  EXPECT_EQ(item.chunks[0].length, 1048576);
  EXPECT_EQ(item.chunks[0].path, "");
  EXPECT_EQ(item.chunks[0].duration, 0);
  EXPECT_TRUE(item.chunks[0].__isset.extend_info);
  EXPECT_TRUE(item.chunks[0].extend_info.empty());
  EXPECT_EQ(item.status, rpc::DownloaderStatus::STOP);
  // The item's own length stays 0 even though its chunk says 1048576; the conversion does not
  // carry sizes up from the chunks.
  EXPECT_EQ(item.length, 0);
  EXPECT_EQ(item.duration, 0);
  EXPECT_FALSE(item.is_live);
  // An item leaves the conversion without settings, unlike the list made by MediaInitMediaList,
  // which marks default settings as set.
  EXPECT_FALSE(item.__isset.settings);
}

TEST_F(ResolverOutputTest, ProtocolDefaultsToHttpAndHlsInAnyCaseHasAManifest) {
  struct Case {
    const char* name;
    std::optional<Json> protocol;  // absent when empty
    std::string want_protocol;
    std::string want_manifest;
  };
  // Absent, null and empty all mean "http". The comparison with "hls" ignores case but covers the
  // whole word, so "hls_native" does not match, and the protocol is stored in the spelling it came
  // in. Each case carries a "url", so an empty manifest shows that it was not taken over.
  const Case cases[] = {
      {"absent", std::nullopt, "http", ""},
      {"null", Json(nullptr), "http", ""},
      {"empty", "", "http", ""},
      {"upper-case hls keeps its case", "HLS", "HLS", "https://example.org/master.m3u8"},
      {"hls", "hls", "hls", "https://example.org/master.m3u8"},
      {"mixed-case hls", "hLs", "hLs", "https://example.org/master.m3u8"},
      {"other protocols do not read the url", "https", "https", ""},
      {"no prefix match", "hls_native", "hls_native", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = ItemJson();
    json["url"] = "https://example.org/master.m3u8";
    if (c.protocol) json["protocol"] = *c.protocol;
    std::string out;
    rpc::MediaItem item = ConvertItem(json, &out);
    EXPECT_EQ(item.protocol, c.want_protocol);
    EXPECT_EQ(item.manifest, c.want_manifest);
    EXPECT_EQ(out, ">>protocol: " + c.want_protocol + "\n");
  }
}

TEST_F(ResolverOutputTest, SitePagesGetTheDefaultThumbnail) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> thumbnail;  // absent when empty
    std::string want;
  };
  // For a site page, whatever follows the last slash is replaced by "default.jpg":
  // ".../42/large.jpg" becomes ".../42/default.jpg", and with a trailing slash the name is simply
  // appended. The slash must not be the first character: in "a/large.jpg" it is at index 1 and the
  // name changes, in "/large.jpg" it is at index 0 and the text stays. An absent thumbnail is an
  // empty string and no error.
  const Case cases[] = {
      {"site page", kSitePage, "https://i.example.net/img/42/large.jpg",
       "https://i.example.net/img/42/default.jpg"},
      {"slash right after the first character", kSitePage, "a/large.jpg", "a/default.jpg"},
      {"trailing slash", kSitePage, "https://i.example.net/img/",
       "https://i.example.net/img/default.jpg"},
      {"other page keeps its thumbnail", kOtherPage, "https://i.example.net/img/42/large.jpg",
       "https://i.example.net/img/42/large.jpg"},
      {"only slash at the first character", kSitePage, "/large.jpg", "/large.jpg"},
      {"no slash", kSitePage, "large.jpg", "large.jpg"},
      {"absent", kSitePage, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = ItemJson();
    json["page"] = c.page;
    if (c.thumbnail) json["thumbnail"] = *c.thumbnail;
    EXPECT_EQ(ConvertItem(json).thumbnail, c.want);
  }
}

TEST_F(ResolverOutputTest, ChunksComeFromTheBestFormat) {
  struct WantChunk {
    std::string url;
    int64_t length;
    Headers extend_info;
  };
  struct Case {
    const char* name;
    Json format_members;
    std::vector<WantChunk> want;
  };
  // The address list is looked at first. If it is present, even empty, "url" is not consulted, and
  // its chunks get length 0 because the list has no sizes. A null list falls through to "url",
  // which then needs a "length". With no address at all the item has no chunks, and that is not an
  // error. For rtmp the extra parameters are stored as text, so port 80.9 becomes "80".
  const Case cases[] = {
      // "url" without "length" would be an error: it is not read.
      {"one chunk per address, in order",
       {{"urls", {"https://e/1", "https://e/2", "https://e/3"}}, {"url", "https://e/ignored"}},
       {{"https://e/1", 0, {}}, {"https://e/2", 0, {}}, {"https://e/3", 0, {}}}},
      {"empty address list", {{"urls", Json::array()}, {"url", "https://e/ignored"}}, {}},
      {"one address", {{"url", "https://e/v"}, {"length", "500"}}, {{"https://e/v", 500, {}}}},
      {"null address list counts as absent",
       {{"urls", nullptr}, {"url", "https://e/v"}, {"length", "7"}},
       {{"https://e/v", 7, {}}}},
      {"no address", {{"length", "500"}}, {}},
      {"rtmp",
       {{"url", "rtmp://e/live"},
        {"length", "0"},
        {"protocol", "rtmp"},
        {"app", "live"},
        {"playpath", "mp4:clip"},
        {"port", 80.9}},
       {{"rtmp://e/live", 0, {{"app", "live"}, {"playpath", "mp4:clip"}, {"port", "80"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = ItemJson();
    // Merges into the existing object, so the "extension" set by ItemJson survives; replacing the
    // whole object would make each case fail on the missing extension.
    json["best-format"].update(c.format_members);
    rpc::MediaItem item = ConvertItem(json);
    // Fatal on purpose: the loop below indexes the item's chunks by the expected count.
    ASSERT_EQ(item.chunks.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_EQ(item.chunks[i].url, c.want[i].url);
      EXPECT_EQ(item.chunks[i].length, c.want[i].length);
      EXPECT_EQ(item.chunks[i].extend_info, c.want[i].extend_info);
      EXPECT_TRUE(item.chunks[i].__isset.extend_info);
      EXPECT_EQ(item.chunks[i].path, "");
      EXPECT_EQ(item.chunks[i].duration, 0);
    }
  }
}

// A video-only file and an audio-only one to be merged: two chunks with
// their roles, the video's first.
TEST_F(ResolverOutputTest, AnAudioFormatIsTheSecondChunkOfAPair) {
  Json json = ItemJson();
  json["best-format"].update({{"url", "https://cdn/v.mp4"},
                              {"length", "9000"},
                              {"vcodec", "avc1"},
                              {"acodec", "none"},
                              {"height", 1080},
                              {"http_headers", {{"Referer", "https://example.org/"}}}});
  json["audio-format"] = {{"extension", ".m4a"},
                          {"url", "https://cdn/a.m4a"},
                          {"length", "700"},
                          {"acodec", "mp4a.40.2"},
                          {"vcodec", "none"},
                          {"surplus", {{"ignored", true}}},
                          {"http_headers", {{"Referer", "https://other/"}, {"Cookie", "c=1"}}}};
  rpc::MediaItem item = ConvertItem(json);
  // The extension comes from the best format, so the audio's ".m4a" does not influence the item or
  // its path.
  EXPECT_EQ(item.extension, ".mp4");
  ASSERT_EQ(item.chunks.size(), 2u);
  EXPECT_EQ(item.chunks[0].url, "https://cdn/v.mp4");
  EXPECT_EQ(item.chunks[0].length, 9000);
  // The role is written to extend_info only for a pair. An item with a single http chunk has an
  // empty map there, as the cases above show.
  EXPECT_EQ(item.chunks[0].extend_info, (Headers{{kChunkRole, "video"}}));
  EXPECT_EQ(item.chunks[1].url, "https://cdn/a.m4a");
  EXPECT_EQ(item.chunks[1].length, 700);
  EXPECT_EQ(item.chunks[1].extend_info, (Headers{{kChunkRole, "audio"}}));
  EXPECT_TRUE(item.chunks[1].__isset.extend_info);
  // The best format's headers stand; the audio adds what they lack.
  EXPECT_EQ(item.meta.http_headers,
            (Headers{{"Referer", "https://example.org/"}, {"Cookie", "c=1"}}));

  struct Case {
    const char* name;
    Json audio_format;
    Json best_members;
    std::string want;
  };
  // "audio-format" is replaced whole while the best format is only added to. In the last case the
  // best format therefore keeps its "url", but "urls" takes precedence and yields two chunks,
  // which leaves no single video chunk to pair the audio with.
  const Case cases[] = {
      {"not an object", Json::array(), Json::object(), R"("audio-format" is not an object)"},
      {"without a length",
       {{"extension", ".m4a"}, {"url", "https://cdn/a"}},
       Json::object(),
       R"("audio-format"."length" is missing)"},
      {"with bad headers",
       {{"url", "https://cdn/a"}, {"length", "1"}, {"http_headers", {{"Cookie", 1}}}},
       Json::object(),
       R"("audio-format"."http_headers"."Cookie" is not a string)"},
      {"beside a best format of several pieces",
       {{"url", "https://cdn/a"}, {"length", "1"}},
       {{"urls", {"https://cdn/1", "https://cdn/2"}}},
       R"("audio-format" needs a "best-format" of one "url")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks a fresh copy of the valid pair, so its error cannot stem from the case
    // before.
    Json broken = json;
    broken["audio-format"] = c.audio_format;
    broken["best-format"].update(c.best_members);
    ConvertedMedia converted = Convert(broken.dump()).result;
    EXPECT_EQ(converted.status.message(), c.want);
    ExpectNoMedia(converted);
  }
}

// Uses no fixture: a chunk is made from the format alone and no path is proposed for it.
TEST(YouFormatToMediaChunkTest, LengthIsASignedDecimalThatSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string length;
    int64_t want;
  };
  // The whole text must be an optional single sign followed by ASCII digits; anything else gives 0
  // and not an error, and surrounding spaces are not skipped. Values out of range stop at the
  // nearest limit: 9223372036854775808 is one above the maximum and becomes the maximum. The text
  // is checked to its end even after it has overflowed, which is why a long run of nines ending in
  // "x" gives 0 and not the maximum.
  const Case cases[] = {
      {"500", 500},
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-7", 0},
      {" 5", 0},
      {"5 ", 0},
      {"12a", 0},
      {"99999999999999999999999999x", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"1_000", 0},
      {"\xd9\xa1", 0},  // a digit of another script
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.length + "\"");
    Result<rpc::MediaChunk> chunk =
        YouFormatToMediaChunk({{"url", "https://e/v"}, {"length", c.length}});
    ASSERT_TRUE(chunk.ok()) << chunk.status().message();
    EXPECT_EQ(chunk.value().length, c.want);
    EXPECT_EQ(chunk.value().url, "https://e/v");
  }
}

TEST(YouFormatToMediaChunkTest, RtmpPortIsTruncatedTowardZeroAndSaturates) {
  struct Case {
    Json port;
    std::string want;
  };
  // The port may be a signed, unsigned or floating JSON number, and each kind has to end up within
  // int64_t. The maximum of uint64_t and a double of 2^63 are both too large and stop at
  // 9223372036854775807. A double has to be compared with the limits before it is cast, since
  // casting one that is out of range is undefined in C++. Truncating -0.5 gives "0" with no minus
  // sign, and NaN has no nearest value, so it becomes "0".
  const Case cases[] = {
      {1935, "1935"},
      {80.9, "80"},
      {-3.7, "-3"},
      {-0.5, "0"},
      {0, "0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "9223372036854775807"},
      {9223372036854775807.0, "9223372036854775807"},  // rounds up to 2^63
      {9223372036854774784.0, "9223372036854774784"},  // the largest double below 2^63
      {-9223372036854775808.0, "-9223372036854775808"},
      {1e300, "9223372036854775807"},
      {-1e300, "-9223372036854775808"},
      {std::numeric_limits<double>::infinity(), "9223372036854775807"},
      {std::nan(""), "0"},
  };
  for (const Case& c : cases) {
    // JSON cannot express infinity or NaN, and dump() writes both as null, so the traces of the
    // last two cases read the same.
    SCOPED_TRACE(c.port.dump());
    Result<rpc::MediaChunk> chunk = YouFormatToMediaChunk({{"url", "rtmp://e/live"},
                                                           {"length", "1"},
                                                           {"protocol", "rtmp"},
                                                           {"app", "live"},
                                                           {"playpath", "clip"},
                                                           {"port", c.port}});
    ASSERT_TRUE(chunk.ok()) << chunk.status().message();
    EXPECT_EQ(chunk.value().extend_info,
              (Headers{{"app", "live"}, {"playpath", "clip"}, {"port", c.want}}));
  }
}

TEST(YouFormatToMediaChunkTest, OnlyRtmpAndRtmpeReadTheirParameters) {
  struct Case {
    const char* protocol;
    bool wants_parameters;
  };
  // The comparison is exact and minds the case, unlike the one for "hls": "RTMP" is treated as any
  // other protocol, and so are the related names "rtmps" and "rtmpt".
  const Case cases[] = {
      {"rtmp", true},   {"rtmpe", true},  {"RTMP", false},
      {"rtmps", false}, {"rtmpt", false}, {"https", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    // No "app", "playpath" or "port": an error exactly when they are read.
    Result<rpc::MediaChunk> chunk = YouFormatToMediaChunk(
        {{"url", "rtmp://e/live"}, {"length", "1"}, {"protocol", c.protocol}});
    if (c.wants_parameters) {
      // All three parameters are absent and "app" is the one reported. The message has no
      // "best-format" in front, because that part of the member's path appears only when the
      // format is converted as part of an item.
      EXPECT_EQ(chunk.status().message(), R"("app" is missing)");
    } else {
      ASSERT_TRUE(chunk.ok()) << chunk.status().message();
      EXPECT_TRUE(chunk.value().extend_info.empty());
    }
  }
}

TEST_F(ResolverOutputTest, PlaylistFolderIsTheFirstFreeNumberedPath) {
  const std::string music = Cwd() + "/Music";
  // Converts an empty playlist titled "Music" and returns the path proposed for it. Being a
  // function that returns a string, it cannot use ASSERT macros; the marker text makes the
  // caller's comparison fail instead.
  auto folder = [] {
    Converted converted = Convert(ListJson(0).dump());
    EXPECT_TRUE(converted.result.status.ok()) << converted.result.status.message();
    if (!converted.result.media) return std::string("<no media>");
    return std::get<rpc::MediaList>(*converted.result.media).meta.path;
  };

  EXPECT_EQ(folder(), music);
  EXPECT_FALSE(std::filesystem::exists(music)) << "the folder is only proposed";
  EXPECT_EQ(folder(), music) << "a proposal is not reserved";

  // With "Music" taken the next proposal is "Music1", and with that taken too it is "Music2". The
  // number is always added to the original title, so "Music11" would mean it had been added to an
  // earlier proposal.
  std::filesystem::create_directory(music);
  EXPECT_EQ(folder(), music + "1");
  std::filesystem::create_directory(music + "1");
  EXPECT_EQ(folder(), music + "2") << "numbers replace each other, never pile up";
  EXPECT_FALSE(std::filesystem::exists(music + "2"));
}

TEST_F(ResolverOutputTest, PlaylistEntriesBecomeItemsFiledUnderTheList) {
  const std::string text = ListJson(3).dump();
  Converted converted = Convert(text);
  ASSERT_TRUE(converted.result.status.ok()) << converted.result.status.message();
  ASSERT_TRUE(converted.result.media.has_value());
  ASSERT_TRUE(std::holds_alternative<rpc::MediaList>(*converted.result.media));
  EXPECT_EQ(converted.result.text, text);
  // The protocol line belongs to items; a playlist prints nothing, and its entries do not either.
  EXPECT_EQ(converted.stdout_text, "");

  const auto& list = std::get<rpc::MediaList>(*converted.result.media);
  EXPECT_TRUE(list.__isset.meta);
  EXPECT_EQ(list.meta.uuid, kUuid);
  EXPECT_EQ(list.meta.title, EncodeBase64("Music"));
  EXPECT_EQ(list.meta.page, kOtherPage);
  EXPECT_TRUE(list.meta.is_list);
  EXPECT_EQ(list.meta.parent, "");
  EXPECT_FALSE(list.meta.time.empty());
  EXPECT_EQ(list.meta.path, Cwd() + "/Music");
  EXPECT_TRUE(list.meta.__isset.extend_info);
  EXPECT_TRUE(list.meta.__isset.http_headers);
  EXPECT_EQ(list.status, rpc::DownloaderStatus::STOP);

  const std::vector<rpc::MediaItem>& items = converted.result.items;
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> uuids;
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const rpc::MediaMeta& meta = items[i].meta;
    EXPECT_TRUE(items[i].__isset.meta);
    EXPECT_EQ(meta.page, "https://example.org/" + std::to_string(i));
    // An entry points to its list by the list's identifier, and the list names its entries by
    // theirs; both directions are checked in this test.
    EXPECT_EQ(meta.parent, kUuid);
    // These entries carry no "title", which is allowed and leaves the title empty. For the list
    // itself a missing title is an error.
    EXPECT_EQ(meta.title, "");
    EXPECT_FALSE(meta.is_list);
    EXPECT_FALSE(meta.time.empty());
    EXPECT_TRUE(meta.__isset.extend_info);
    EXPECT_TRUE(meta.__isset.http_headers);
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(meta.uuid.size(), 36u);
    uuids.push_back(meta.uuid);
  }
  // Same identifiers in the same order as the items, so an entry's place in the playlist can be
  // read from the list.
  EXPECT_EQ(list.items, uuids);
  EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), 3u) << "new identifiers";
}

// A feed's entries as the resolver gives them: their titles go into the
// records of the entries; a page the feed names twice is one entry.
TEST_F(ResolverOutputTest, PlaylistEntriesKeepTheirTitlesAndEachPageOnce) {
  Json json = ListJson(0);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  for (const auto& [page, title] : Entries{{"https://e/1/media.mp4", "Feed one"},
                                           {"https://e/2/media.mp4", "Feed two"},
                                           {"https://e/1/media.mp4", "Feed one again"},
                                           {"https://e/3/media.mp4", ""}}) {
    Json entry = {{"page", page}};
    if (!title.empty()) entry["title"] = EncodeBase64(title);
    json["entries"].push_back(entry);
  }
  Converted converted = Convert(json.dump());
  ASSERT_TRUE(converted.result.status.ok()) << converted.result.status.message();
  ASSERT_TRUE(converted.result.media.has_value());
  const auto& list = std::get<rpc::MediaList>(*converted.result.media);
  Entries entries;
  std::vector<std::string> uuids;
  for (const rpc::MediaItem& item : converted.result.items) {
    entries.emplace_back(item.meta.page, DecodeBase64(item.meta.title).value());
    uuids.push_back(item.meta.uuid);
  }
  EXPECT_EQ(entries, (Entries{{"https://e/1/media.mp4", "Feed one"},
                              {"https://e/2/media.mp4", "Feed two"},
                              {"https://e/3/media.mp4", ""}}));
  // The dropped entry must not leave an identifier behind in the list, as that would refer to an
  // item that was not returned.
  EXPECT_EQ(list.items, uuids);
}

// The resolver says when an item's title is only its file's name.
TEST_F(ResolverOutputTest, ATitleFromAFileNameIsTold) {
  struct Case {
    const char* name;
    std::optional<std::string> title_from;
    bool want;
  };
  // Just the value "file-name" sets the flag; any other source counts like an absent member. The
  // flag belongs to the conversion's result and not to the media item.
  const Case cases[] = {
      {"file name", "file-name", true},
      {"absent", std::nullopt, false},
      {"another source", "page", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = ItemJson();
    if (c.title_from) json["title-from"] = *c.title_from;
    Converted converted = Convert(json.dump());
    ASSERT_TRUE(converted.result.status.ok()) << converted.result.status.message();
    EXPECT_EQ(converted.result.title_from_file_name, c.want);
  }
}

// A page may have thousands of formats or entries, each with members the
// conversion never reads: the document kept of it holds only what is read,
// so that a large description does not cost many times its size.
TEST(ParseDescriptionTest, KeepsOnlyTheMembersTheConversionReads) {
  // Members that the conversion does not use, one of them nested. They are mixed into the
  // description at several depths, so that a level which is not filtered shows up in the
  // comparison.
  const Json unread = {{"width", 1920}, {"fragments", Json::array({1, 2, 3})}, {"note", "x"}};
  Json json = ItemJson();
  json["extra"] = {{"deep", Json::array({unread, unread})}};
  // The wrong type is deliberate. Only an empty array is kept of it, which is enough for the
  // conversion to report later that "title" is not a string.
  json["title"] = Json::array({"not", "a", "text"});
  json["best-format"]["http_headers"] = {{"Referer", "https://example.org/"}, {"X-Odd", unread}};
  json["best-format"]["urls"] = Json::array({"https://a/1", "https://a/2", 7, "https://a/3"});
  json["best-format"]["tbr"] = 4500.5;
  Json audio = unread;
  audio.update({{"extension", ".m4a"}, {"url", "https://a/audio"}, {"length", "9"}});
  Json later_audio = audio;
  later_audio["url"] = "https://a/later";
  Json video = unread;
  video.update({{"extension", ".mp4"}, {"url", "https://a/video"}, {"length", "8"}});
  // A form that is not an object is left out and the ones after it are kept. Forms are not reduced
  // to distinct ones either: the video is there twice, and both copies are expected.
  json["formats"] = Json::array({video, 5, audio, later_audio, video});
  // Entries are treated differently from forms: the 5 is kept as the last element, so that it can
  // be reported as "entries"[1], and the entry after it is dropped.
  json["entries"] = Json::array({{{"page", "https://e/1"}, {"title", "one"}}, 5, {{"page", "x"}}});

  Result<Json> kept = ParseDescription(json.dump());
  ASSERT_TRUE(kept.ok()) << kept.status().message();
  const Json want = {
      {"uuid", kUuid},
      {"title", Json::array()},
      {"page", kOtherPage},
      {"best-format",
       {{"extension", ".mp4"},
        {"http_headers", {{"Referer", "https://example.org/"}, {"X-Odd", Json::object()}}},
        {"urls", Json::array({"https://a/1", "https://a/2", 7})},
        {"tbr", 4500.5}}},
      // Every form, which the intake chooses from again.
      {"formats",
       Json::array({{{"extension", ".mp4"}, {"url", "https://a/video"}, {"length", "8"}},
                    {{"extension", ".m4a"}, {"url", "https://a/audio"}, {"length", "9"}},
                    {{"extension", ".m4a"}, {"url", "https://a/later"}, {"length", "9"}},
                    {{"extension", ".mp4"}, {"url", "https://a/video"}, {"length", "8"}}})},
      {"entries", Json::array({{{"page", "https://e/1"}, {"title", "one"}}, 5})},
  };
  EXPECT_EQ(kept.value(), want) << kept.value().dump();

  // The facts a form is chosen by, in every form and in "audio-format".
  Json form = {{"url", "https://a/v"}, {"vcodec", "avc1"},   {"acodec", "none"},
               {"height", 720},        {"tbr", 900.5},       {"manifest_url", "https://a/m.mpd"},
               {"has_drm", false},     {"protocol", "https"}};
  Json with_facts = ItemJson();
  with_facts["formats"] = Json::array({form, form});
  with_facts["audio-format"] = form;
  // The extra members go into the copies inside the document, while `form` itself stays unchanged
  // and serves as the expected value. Updating an element does not move its neighbours in the
  // array, so the three pointers stay valid throughout the loop.
  for (Json* value :
       {&with_facts["formats"][0], &with_facts["formats"][1], &with_facts["audio-format"]}) {
    value->update(unread);
  }
  Result<Json> kept_facts = ParseDescription(with_facts.dump());
  ASSERT_TRUE(kept_facts.ok()) << kept_facts.status().message();
  EXPECT_EQ(kept_facts.value().at("formats"), Json::array({form, form}));
  EXPECT_EQ(kept_facts.value().at("audio-format"), form);

  // Of anything but an object only its kind; text that is no JSON is the
  // parser's error.
  EXPECT_EQ(ParseDescription(Json::array({json, json}).dump()).value(), Json::array());
  EXPECT_EQ(ParseDescription("\"text\"").value(), "text");
  EXPECT_THAT(ParseDescription(json.dump() + ",").status().message(), HasSubstr("parse error"));
}

TEST(MediaInitMediaListTest, StandsForTheMediaWithItsIdentifierAndTitle) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = kUuid;
  item.meta.title = EncodeBase64("My Video");
  item.meta.page = kOtherPage;
  // The parent, page, path, headers and settings are given values so that their absence from the
  // result shows they were left behind, not that they were empty to begin with.
  item.meta.parent = "16fd2706-8baf-433b-82eb-8c7fada847da";
  item.meta.path = "/srv/movies/My Video.mp4";
  item.meta.http_headers = {{"Referer", "https://example.org/"}};
  item.settings.output_format = "Mkv";
  rpc::MediaList list = NewMediaList();
  list.meta = item.meta;
  list.meta.is_list = true;
  list.items = {"886313e1-3b8a-4372-9b90-0c9aee199e5d"};
  list.settings = item.settings;

  // The item and the list share the same metadata, so both kinds of source are held to exactly the
  // same expectations.
  for (const Media& media : {Media(item), Media(list)}) {
    SCOPED_TRACE(IsList(media) ? "list" : "item");
    rpc::MediaList init = MediaInitMediaList(media);
    EXPECT_TRUE(init.__isset.meta);
    EXPECT_EQ(init.meta.uuid, kUuid);
    EXPECT_EQ(init.meta.title, EncodeBase64("My Video"));
    EXPECT_EQ(init.meta.page, "");
    EXPECT_EQ(init.meta.parent, "");
    EXPECT_EQ(init.meta.path, "");
    // True for an item as the source too: the result is a list in its own right and does not copy
    // the source's flag.
    EXPECT_TRUE(init.meta.is_list);
    EXPECT_FALSE(init.meta.time.empty());
    EXPECT_TRUE(init.meta.__isset.extend_info);
    EXPECT_TRUE(init.meta.extend_info.empty());
    EXPECT_TRUE(init.meta.__isset.http_headers);
    EXPECT_TRUE(init.meta.http_headers.empty());
    EXPECT_TRUE(init.items.empty());
    // Marked as set but holding defaults: the "Mkv" given to the source must not be carried over.
    EXPECT_TRUE(init.__isset.settings);
    EXPECT_EQ(init.settings, rpc::DownloadSettings());
    EXPECT_EQ(init.status, rpc::DownloaderStatus::STOP);
  }
}

TEST_F(ResolverOutputTest, MissingAndWrongTypedMembersAreNamedErrors) {
  // An item description that reads every member: hls (so "url" is
  // required) and an rtmp best format with a single address.
  Json item = ItemJson();
  item["protocol"] = "hls";
  item["url"] = "https://example.org/master.m3u8";
  item["thumbnail"] = "https://example.org/t.jpg";
  item["best-format"].update({{"http_headers", {{"Referer", "https://example.org/"}}},
                              {"url", "rtmp://e/live"},
                              {"length", "5"},
                              {"protocol", "rtmp"},
                              {"app", "live"},
                              {"playpath", "clip"},
                              {"port", 1935}});
  const Json list = ListJson(3);
  // Both bases have to convert unchanged; otherwise a case below could fail for a reason other
  // than the one member it alters.
  ASSERT_TRUE(Convert(item.dump()).result.status.ok());
  ASSERT_TRUE(Convert(list.dump()).result.status.ok());

  struct Case {
    // A reference, so `item` and `list` must outlive the cases and stay unmodified while these are
    // run.
    const Json& base;
    std::string pointer;
    // Empty is not the same as a JSON null: std::nullopt removes the member, Json(nullptr) leaves
    // it in place with a null value.
    std::optional<Json> value;  // the member is removed when empty
    std::string want;
  };
  // Messages spell out the way to the member: names in quotes joined by dots, array positions in
  // brackets from 0, as in "entries"[2]."page". A null "title" or "best-format" counts as missing,
  // but a null header, address or entry is a value of the wrong type. A header name is escaped as
  // in JSON, so a quote inside it appears with a backslash. The number in "port" must be a JSON
  // number and the one in "length" a string, so "80" and 5 are each wrong in their place.
  const Case cases[] = {
      {item, "/uuid", 42, R"("uuid" is not a string)"},
      {item, "/title", std::nullopt, R"("title" is missing)"},
      {item, "/title", Json(nullptr), R"("title" is missing)"},
      {item, "/title", 1.5, R"("title" is not a string)"},
      {item, "/page", std::nullopt, R"("page" is missing)"},
      {item, "/page", Json::array({"p"}), R"("page" is not a string)"},
      {item, "/error", true, R"("error" is not a string)"},
      {item, "/protocol", 1, R"("protocol" is not a string)"},
      {item, "/thumbnail", Json::object(), R"("thumbnail" is not a string)"},
      {item, "/url", std::nullopt, R"("url" is missing)"},
      {item, "/url", false, R"("url" is not a string)"},
      {item, "/best-format", std::nullopt, R"("best-format" is missing)"},
      {item, "/best-format", Json(nullptr), R"("best-format" is missing)"},
      {item, "/best-format", Json::array(), R"("best-format" is not an object)"},
      {item, "/best-format", ".mp4", R"("best-format" is not an object)"},
      {item, "/best-format/extension", std::nullopt, R"("best-format"."extension" is missing)"},
      {item, "/best-format/extension", 4, R"("best-format"."extension" is not a string)"},
      {item, "/best-format/http_headers", Json::array({"Referer: x"}),
       R"("best-format"."http_headers" is not an object)"},
      {item, "/best-format/http_headers/Referer", 1,
       R"("best-format"."http_headers"."Referer" is not a string)"},
      {item, "/best-format/http_headers/Referer", Json(nullptr),
       R"("best-format"."http_headers"."Referer" is not a string)"},
      {item, "/best-format/http_headers/Say \"hi\"", Json::object(),
       R"("best-format"."http_headers"."Say \"hi\"" is not a string)"},
      {item, "/best-format/urls", "https://e/1", R"("best-format"."urls" is not an array)"},
      {item, "/best-format/urls", Json::array({"https://e/1", 2}),
       R"("best-format"."urls"[1] is not a string)"},
      {item, "/best-format/urls", Json::array({nullptr}),
       R"("best-format"."urls"[0] is not a string)"},
      {item, "/best-format/url", 7, R"("best-format"."url" is not a string)"},
      {item, "/best-format/length", std::nullopt, R"("best-format"."length" is missing)"},
      {item, "/best-format/length", 5, R"("best-format"."length" is not a string)"},
      {item, "/best-format/protocol", Json::object(),
       R"("best-format"."protocol" is not a string)"},
      {item, "/best-format/app", std::nullopt, R"("best-format"."app" is missing)"},
      {item, "/best-format/app", 1, R"("best-format"."app" is not a string)"},
      {item, "/best-format/playpath", std::nullopt, R"("best-format"."playpath" is missing)"},
      {item, "/best-format/playpath", Json::array(), R"("best-format"."playpath" is not a string)"},
      {item, "/best-format/port", std::nullopt, R"("best-format"."port" is missing)"},
      {item, "/best-format/port", "80", R"("best-format"."port" is not a number)"},
      {item, "/best-format/port", true, R"("best-format"."port" is not a number)"},
      {list, "/uuid", Json::array(), R"("uuid" is not a string)"},
      {list, "/title", std::nullopt, R"("title" is missing)"},
      {list, "/page", 3, R"("page" is not a string)"},
      {list, "/entries", "https://e/1", R"("entries" is not an array)"},
      {list, "/entries", Json::object({{"page", "https://e/1"}}), R"("entries" is not an array)"},
      {list, "/entries/2", 7, R"("entries"[2] is not an object)"},
      {list, "/entries/1", Json::array(), R"("entries"[1] is not an object)"},
      {list, "/entries/0", Json(nullptr), R"("entries"[0] is not an object)"},
      {list, "/entries/2/page", std::nullopt, R"("entries"[2]."page" is missing)"},
      {list, "/entries/2/page", 1, R"("entries"[2]."page" is not a string)"},
      {list, "/entries/1/title", 2, R"("entries"[1]."title" is not a string)"},
      {item, "/title-from", 1, R"("title-from" is not a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer + (c.value ? " = " + c.value->dump() : " removed"));
    Json json = c.base;
    const Json::json_pointer pointer(c.pointer);
    if (c.value) {
      // Creates the last member where the base lacks it, as for "/error", "/title-from" and
      // "/best-format/urls".
      json[pointer] = *c.value;
    } else {
      // Erases the last name from the object that holds it: for "/best-format/length" that is
      // "length" in "best-format". For a top-level member the parent pointer is empty and refers
      // to the whole document. Erasing by name works on objects only, so a case that removes
      // something has to end in a member name and not in an array index.
      json[pointer.parent_pointer()].erase(pointer.back());
    }
    ConvertedMedia converted = Convert(json.dump()).result;
    EXPECT_FALSE(converted.status.ok());
    // Compared in full, since these messages are the conversion's own; for malformed text just a
    // part is looked for, because the rest comes from the JSON library.
    EXPECT_EQ(converted.status.message(), c.want);
    // A fault in a late entry discards the earlier ones as well: with "/entries/2" broken, the
    // valid entries 0 and 1 must not be returned.
    ExpectNoMedia(converted);
  }
}

}  // namespace
}  // namespace strandway
