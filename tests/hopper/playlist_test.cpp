/*
 * Exercises the HLS playlist reader and the choices made from its result. ParseMedia and
 * ParseMaster parse a text against a fixed base address and unwrap the expected kind of playlist,
 * and the tests then check fields one by one. Refusals are checked through parts of the error
 * message, including the line number a user would look up. Further tests cover size limits,
 * address resolution, the choice of a variant by name and height cap, and the audio rendition that
 * belongs to a variant.
 */
#include "hopper/playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strandway::hopper {
namespace {

// The directory /live/a/ gives "../" something to climb out of, and the query must not carry over
// into resolved addresses.
const std::string kBase = "https://cdn.example.com/live/a/index.m3u8?token=1";

// Returns a value, so it cannot use the ASSERT macros, which need a void function. It records a
// failure and returns an empty playlist instead; a caller therefore has to check the number of
// segments with ASSERT before indexing.
MediaPlaylist ParseMedia(const std::string& text) {
  Result<Playlist> parsed = ParsePlaylist(text, kBase);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message() << "\n" << text;
  // The order of the two conditions matters: value() is looked at only after ok(), and the
  // alternative is checked before std::get, which would throw on the wrong one.
  if (!parsed.ok() || !std::holds_alternative<MediaPlaylist>(parsed.value())) {
    ADD_FAILURE() << "not a media playlist:\n" << text;
    return {};
  }
  return std::get<MediaPlaylist>(parsed.value());
}

// The counterpart of ParseMedia for master playlists, with the same rule for callers: a failure
// yields an empty playlist, so check sizes before indexing.
MasterPlaylist ParseMaster(const std::string& text) {
  Result<Playlist> parsed = ParsePlaylist(text, kBase);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message() << "\n" << text;
  if (!parsed.ok() || !std::holds_alternative<MasterPlaylist>(parsed.value())) {
    ADD_FAILURE() << "not a master playlist:\n" << text;
    return {};
  }
  return std::get<MasterPlaylist>(parsed.value());
}

TEST(PlaylistTest, ReadsAMasterPlaylist) {
  // The text mixes forms that a naive split on commas would get wrong: commas inside quoted
  // values, spaces around names and equals signs, and an unknown attribute. A comment and a blank
  // line stand between a stream tag and its address.
  const MasterPlaylist master = ParseMaster(
      "#EXTM3U\n"
      "#EXT-X-VERSION:4\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English, stereo\",LANGUAGE=\"en\","
      "DEFAULT=YES,AUTOSELECT=YES,URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Deutsch\",LANGUAGE=\"de\",DEFAULT=NO,"
      "URI=\"/audio/de.m3u8\"\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframes.m3u8\"\n"
      "#EXT-X-STREAM-INF: BANDWIDTH = 1280000 , CODECS=\"avc1.4d401f, mp4a.40.2\","
      "RESOLUTION=640x360,AUDIO=\"aud\"\n"
      "# a comment between the tag and its address\n"
      "\n"
      "low/index.m3u8\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1,BANDWIDTH=5000000,UNKNOWN=\"x,y\"\n"
      "//other.example.com/high.m3u8\n");
  // Two, because the I-frame stream tag carries its own URI and does not count as a variant.
  ASSERT_EQ(master.variants.size(), 2u);
  const Variant& low = master.variants[0];
  EXPECT_EQ(low.uri, "https://cdn.example.com/live/a/low/index.m3u8");
  EXPECT_EQ(low.bandwidth, 1280000);
  EXPECT_EQ(low.codecs, "avc1.4d401f, mp4a.40.2");
  EXPECT_EQ(low.resolution, "640x360");
  EXPECT_EQ(low.audio_group, "aud");
  const Variant& high = master.variants[1];
  // A reference starting with "//" takes just the scheme from the base, here https.
  EXPECT_EQ(high.uri, "https://other.example.com/high.m3u8");
  // AVERAGE-BANDWIDTH comes first in that tag and must not be taken for BANDWIDTH.
  EXPECT_EQ(high.bandwidth, 5000000);
  // An attribute that is not given reads as an empty string, not as an error.
  EXPECT_EQ(high.codecs, "");
  EXPECT_EQ(high.audio_group, "");

  ASSERT_EQ(master.renditions.size(), 2u);
  const Rendition& en = master.renditions[0];
  EXPECT_EQ(en.type, "AUDIO");
  EXPECT_EQ(en.group_id, "aud");
  EXPECT_EQ(en.name, "English, stereo");
  EXPECT_EQ(en.language, "en");
  EXPECT_TRUE(en.is_default);
  EXPECT_TRUE(en.autoselect);
  EXPECT_EQ(en.uri, "https://cdn.example.com/live/a/audio/en.m3u8");
  EXPECT_FALSE(master.renditions[1].is_default);
  // The tag for this rendition has no AUTOSELECT, and a missing flag counts as NO.
  EXPECT_FALSE(master.renditions[1].autoselect);
  EXPECT_EQ(master.renditions[1].uri, "https://cdn.example.com/audio/de.m3u8");
}

TEST(PlaylistTest, ReadsAMediaPlaylistWithKeysMapsRangesAndDiscontinuities) {
  // The tags are ordered to test what stays in force: a key and a map apply to the segments after
  // them until replaced, while a duration, a byte range and a discontinuity belong to the next
  // segment alone.
  const MediaPlaylist media = ParseMedia(
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:10\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:9.5,First, with a comma\n"
      "#EXT-X-BYTERANGE:1000@720\n"
      "media.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1?x=1\"\n"
      "#EXTINF:10\n"
      "#EXT-X-BYTERANGE:500\n"
      "media.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k2\","
      "IV=0X000102030405060708090A0B0C0D0E0F\n"
      "#EXTINF:10,\n"
      "#EXT-X-BYTERANGE:300@0\n"
      "other.mp4\n"
      "#EXTINF:10,\n"
      "#EXT-X-BYTERANGE:200\n"
      "media.mp4\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXT-X-MAP:URI=\"/init2.mp4\"\n"
      "#EXTINF:4.25,\n"
      "https://elsewhere.example.com/x.mp4\n"
      "#EXT-X-MAP:URI=\"/init2.mp4\"\n"
      "#EXTINF:4,\n"
      "x.mp4\n"
      "#EXT-X-ENDLIST\n");
  EXPECT_EQ(media.target_duration, 10);
  // The sequence number of the first segment; later ones count up from it.
  EXPECT_EQ(media.media_sequence, 7);
  EXPECT_TRUE(media.ended);
  ASSERT_EQ(media.maps.size(), 2u) << "the repeated map is the one in force";
  // The tag gives length@offset, while ByteRange puts the offset first, so "720@0" becomes {0,
  // 720}.
  EXPECT_EQ(media.maps[0],
            (InitSection{"https://cdn.example.com/live/a/init.mp4", ByteRange{0, 720}}));
  EXPECT_EQ(media.maps[1], (InitSection{"https://cdn.example.com/init2.mp4", std::nullopt}));

  // The key's address is resolved like a segment's: "../keys/k1" climbs from /live/a/ to
  // /live/keys/, and its own query stays. Without an IV attribute the field stays empty, so a user
  // of the key can tell it from an explicit IV.
  SegmentKey key1{SegmentKey::Method::kAes128, "AES-128",
                  "https://cdn.example.com/live/keys/k1?x=1", std::nullopt};
  // The playlist writes this IV with the prefix "0X" and uppercase digits, which must be read like
  // the lowercase form.
  SegmentKey key2{SegmentKey::Method::kAes128, "AES-128", "https://keys.example.com/k2",
                  std::array<uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  struct Expected {
    std::string uri;
    double duration;
    std::optional<ByteRange> range;
    bool discontinuity;
    SegmentKey key;
    // An index into media.maps, so segments share one entry instead of holding copies.
    int map;
  };
  const std::string dir = "https://cdn.example.com/live/a/";
  // A range without an offset continues where the last range of the same address ended: 720 + 1000
  // = 1720, then 1720 + 500 = 2220. METHOD=NONE brings back the default key for the last two
  // segments, and both use map 1 because the second, identical map tag adds no entry.
  const Expected expected[] = {
      {dir + "media.mp4", 9.5, ByteRange{720, 1000}, false, SegmentKey{}, 0},
      {dir + "media.mp4", 10, ByteRange{1720, 500}, false, key1, 0},
      {dir + "other.mp4", 10, ByteRange{0, 300}, false, key2, 0},
      // Follows the previous range of media.mp4, not the one of other.mp4.
      {dir + "media.mp4", 10, ByteRange{2220, 200}, false, key2, 0},
      {"https://elsewhere.example.com/x.mp4", 4.25, std::nullopt, true, SegmentKey{}, 1},
      {dir + "x.mp4", 4, std::nullopt, false, SegmentKey{}, 1},
  };
  // Fatal, since the loop below indexes both lists with the same counter.
  ASSERT_EQ(media.segments.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const MediaSegment& segment = media.segments[i];
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(segment.uri, expected[i].uri);
    // Exact comparison is fine here: 9.5, 4.25 and the whole numbers have exact binary
    // representations.
    EXPECT_EQ(segment.duration, expected[i].duration);
    // The playlist starts at 7, so the sixth and last segment has number 12.
    EXPECT_EQ(segment.sequence, 7 + static_cast<int64_t>(i));
    EXPECT_EQ(segment.range, expected[i].range);
    EXPECT_EQ(segment.discontinuity, expected[i].discontinuity);
    EXPECT_EQ(segment.key, expected[i].key);
    EXPECT_EQ(segment.map, expected[i].map);
  }
}

TEST(PlaylistTest, LineEndsByteOrderMarkAndSpacingDoNotChangeTheResult) {
  const std::vector<std::string> lines = {
      "#EXTM3U", "#EXT-X-TARGETDURATION:6", "#EXTINF:6,", "a.ts",
      "",        "#EXTINF:5.5,t",           "b.ts",       "#EXT-X-ENDLIST"};
  // Puts the indent on both sides of a line, so trailing white space is tested along with leading.
  // The empty line becomes a line of white space alone.
  const auto join = [&lines](const std::string& end, const std::string& indent) {
    std::string text;
    for (const std::string& line : lines) text += indent + line + indent + end;
    return text;
  };
  // The same eight lines with the three usual line ends, with a byte order mark, with blank and
  // indented lines, and without a final line end. The last one checks that a tag at the very end
  // of the text, here #EXT-X-ENDLIST, is not lost.
  const std::string variants[] = {
      join("\n", ""),
      join("\r\n", ""),
      join("\r", ""),
      "\xEF\xBB\xBF" + join("\r\n", ""),
      "\n\n" + join("\n", "  \t"),
      join("\n", "").substr(0, join("\n", "").size() - 1),  // no final line end
  };
  for (const std::string& text : variants) {
    const MediaPlaylist media = ParseMedia(text);
    ASSERT_EQ(media.segments.size(), 2u) << text;
    EXPECT_EQ(media.segments[0].uri, "https://cdn.example.com/live/a/a.ts");
    EXPECT_EQ(media.segments[1].uri, "https://cdn.example.com/live/a/b.ts");
    EXPECT_EQ(media.segments[1].duration, 5.5);
    EXPECT_EQ(media.target_duration, 6);
    EXPECT_TRUE(media.ended);
  }
}

TEST(PlaylistTest, KeysOfOtherMethodsAndFormatsAreKeptByName) {
  // An unsupported key is no reason to refuse the playlist: it is kept as kOther with a name fit
  // for a message. Its address may then have a scheme such as skd or data, which a plain AES-128
  // key may not.
  const MediaPlaylist media = ParseMedia(
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://"
      "key-id\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:1,\na.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\",KEYFORMAT=\"urn:uuid:edef\"\n"
      "#EXTINF:1,\nb.ts\n"
      // Listed together for the same segments: the plain key is the one used.
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"identity\"\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:1,\nc.ts\n");
  ASSERT_EQ(media.segments.size(), 3u);
  EXPECT_EQ(media.segments[0].key.method, SegmentKey::Method::kOther);
  EXPECT_EQ(media.segments[0].key.method_name, "SAMPLE-AES");
  EXPECT_EQ(media.segments[1].key.method, SegmentKey::Method::kOther);
  // The method alone would look supported, so the name includes the key format that makes it
  // unusable as a plain key.
  EXPECT_EQ(media.segments[1].key.method_name, "AES-128 (KEYFORMAT=urn:uuid:edef)");
  // The SAMPLE-AES tag comes after the plain one, so simply letting the last tag win would give
  // kOther here.
  EXPECT_EQ(media.segments[2].key.method, SegmentKey::Method::kAes128);
  EXPECT_EQ(media.segments[2].key.uri, "https://cdn.example.com/live/a/k");
}

TEST(PlaylistTest, RefusesMalformedOrUnsafePlaylistsWithTheLine) {
  struct Case {
    std::string text;
    // Part of the message. Where it starts with "line N", N counts from 1 with the header as the
    // first line.
    std::string error;
  };
  const std::string h = "#EXTM3U\n";
  // Some limits to know: 2@9223372036854775806 would end one past the largest signed 64-bit value.
  // A length of 9223372036854775807 from offset 0 is accepted, and the next byte after it is
  // refused. The second IV is 34 characters long, as a valid one is, but lacks the 0x; the third
  // has the right form and one digit that is not hex. A range without an offset can be judged only
  // once the address is known, so its message names two lines, the address's and the tag's.
  const Case cases[] = {
      {"", "not an HLS playlist: it does not start with #EXTM3U"},
      {"\n \n", "does not start with #EXTM3U"},
      {"<html>#EXTM3U</html>", "does not start with #EXTM3U"},
      {"#EXTM3UX\n", "does not start with #EXTM3U"},
      {"#EXTINF:1,\n#EXTM3U\na.ts\n", "does not start with #EXTM3U"},
      {h + "#EXTINF:abc,\na.ts\n", "line 2: #EXTINF is \"abc\", not a number of seconds"},
      {h + "#EXTINF:-1,\na.ts\n", "line 2: #EXTINF is \"-1\""},
      {h + "#EXTINF:nan,\na.ts\n", "line 2: #EXTINF is \"nan\""},
      {h + "#EXTINF:inf,\na.ts\n", "line 2: #EXTINF is \"inf\""},
      {h + "#EXTINF:1e400,\na.ts\n", "line 2: #EXTINF"},
      {h + "#EXTINF:" + std::string(400, '9') + ",\na.ts\n", "line 2: #EXTINF"},
      {h + "#EXT-X-TARGETDURATION:x\n", "line 2: #EXT-X-TARGETDURATION is \"x\""},
      {h + "#EXT-X-MEDIA-SEQUENCE:-3\n", "line 2: #EXT-X-MEDIA-SEQUENCE"},
      {h + "#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n", "line 2: #EXT-X-MEDIA-SEQUENCE"},
      {h + "#EXTINF:1,\na.ts\n#EXT-X-MEDIA-SEQUENCE:3\n",
       "line 4: #EXT-X-MEDIA-SEQUENCE comes after"},
      {h + "a.ts\n", "line 2: the segment address \"a.ts\" has no #EXTINF"},
      {h + "#EXT-X-BYTERANGE:0@5\n", "line 2: #EXT-X-BYTERANGE is \"0@5\""},
      {h + "#EXT-X-BYTERANGE:-5\n", "line 2: #EXT-X-BYTERANGE"},
      {h + "#EXT-X-BYTERANGE:10@x\n", "line 2: #EXT-X-BYTERANGE"},
      {h + "#EXT-X-BYTERANGE:@5\n", "line 2: #EXT-X-BYTERANGE"},
      {h + "#EXT-X-BYTERANGE:99999999999999999999\n", "line 2: #EXT-X-BYTERANGE"},
      {h + "#EXT-X-BYTERANGE:2@9223372036854775806\n", "line 2: #EXT-X-BYTERANGE"},
      {h + "#EXTINF:1,\n#EXT-X-BYTERANGE:10\na.ts\n",
       "line 4: #EXT-X-BYTERANGE on line 3 has no offset, and no earlier segment has a range of "
       "\"https://cdn.example.com/live/a/a.ts\""},
      {h + "#EXTINF:1,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:5\nb.ts\n",
       "line 7: #EXT-X-BYTERANGE on line 6 has no offset"},
      {h + "#EXTINF:1,\n#EXT-X-BYTERANGE:9223372036854775807@0\na.ts\n#EXTINF:1,\n"
           "#EXT-X-BYTERANGE:1\na.ts\n",
       "line 7: #EXT-X-BYTERANGE on line 6 reaches beyond the largest offset"},
      {h + "#EXT-X-KEY:URI=\"k\"\n", "line 2: #EXT-X-KEY has no METHOD"},
      {h + "#EXT-X-KEY:METHOD=AES-128\n", "line 2: #EXT-X-KEY with METHOD=AES-128 has no URI"},
      {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0102\n", "line 2: the IV of #EXT-X-KEY is"},
      {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=000102030405060708090a0b0c0d0e0f00\n",
       "line 2: the IV of #EXT-X-KEY"},
      {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x000102030405060708090a0b0c0d0e0g\n",
       "line 2: the IV of #EXT-X-KEY"},
      {h + "#EXT-X-MAP:BYTERANGE=\"1@0\"\n", "line 2: #EXT-X-MAP has no URI"},
      {h + "#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"x\"\n", "line 2: the BYTERANGE of #EXT-X-MAP"},
      {h + "#EXT-X-STREAM-INF:BANDWIDTH=fast\nv.m3u8\n", "line 2: the BANDWIDTH of"},
      {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\n", "line 2: #EXT-X-STREAM-INF is not followed by"},
      {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\nv.m3u8\n",
       "line 3: #EXT-X-STREAM-INF follows the one on line 2, which has no address"},
      {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\na.ts\n",
       "line 5: the playlist lists both streams (#EXT-X-STREAM-INF) and segments (#EXTINF)"},
      {h + "#EXTINF:1,\na.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
       "line 5: the playlist lists both streams"},
      {h + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n",
       "no stream (#EXT-X-STREAM-INF)"},
      // Addresses that are not http or https, wherever they are.
      {h + "#EXTINF:1,\nftp://h/a.ts\n",
       "line 3: \"ftp://h/a.ts\" is an address of the \"ftp\" scheme: only http and https "
       "addresses "
       "are read"},
      {h + "#EXTINF:1,\nfile:///etc/passwd\n", "\"file\" scheme: only http and https"},
      {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"skd://k\"\n",
       "line 2: the key's URI \"skd://k\" is an address of the \"skd\" scheme"},
      {h + "#EXT-X-MAP:URI=\"data:,x\"\n",
       "line 2: the URI of #EXT-X-MAP \"data:,x\" is an address "
       "of the \"data\" scheme"},
      {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\nrtmp://h/v\n",
       "line 3: \"rtmp://h/v\" is an address of "
       "the \"rtmp\" scheme"},
      {h + "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"javascript:alert(1)\"\n", "\"javascript\" scheme"},
      {h + "#EXTINF:1,\nhttps://h:99999/a.ts\n",
       "line 3: \"https://h:99999/a.ts\" is not a valid "
       "address"},
  };
  for (const Case& c : cases) {
    Result<Playlist> parsed = ParsePlaylist(c.text, kBase);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // A substring search, so a case may leave out the parts of the message that do not matter to
    // it.
    EXPECT_NE(parsed.status().message().find(c.error), std::string::npos)
        << parsed.status().message() << "\nfor:\n"
        << c.text;
  }
}

TEST(PlaylistTest, RefusesTooLargeTextsAndTooManySegments) {
  std::string text = "#EXTM3U\n";
  // Sixteen bytes a segment makes about 1.6 MB for the full count, far below the 16 MiB text
  // limit, so the number of segments is what is tested.
  for (size_t i = 0; i < kMaxSegments; ++i) text += "#EXTINF:1,\ns.ts\n";
  Result<Playlist> parsed = ParsePlaylist(text, kBase);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  // The limit is inclusive: exactly kMaxSegments is accepted.
  EXPECT_EQ(std::get<MediaPlaylist>(parsed.value()).segments.size(), kMaxSegments);

  // The text is reused with one more segment, which puts it just over the limit.
  text += "#EXTINF:1,\ns.ts\n";
  parsed = ParsePlaylist(text, kBase);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.status().message().find("more than 100000 segments"), std::string::npos);

  std::string large = "#EXTM3U\n";
  // Padding with line ends keeps the content harmless, so size is the sole ground for refusal. One
  // byte over is enough.
  large.resize(kMaxPlaylistBytes + 1, '\n');
  parsed = ParsePlaylist(large, kBase);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.status().message().find("larger than 16 MiB"), std::string::npos);
}

TEST(PlaylistTest, RefusesAddressesThatWouldTakeTooMuchMemory) {
  // A long key address copied into each of many segments.
  std::string text =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k" + std::string(1 << 20, 'k') + "\"\n";
  // The text stays near 1 MiB and 1000 segments, inside both other limits. Copied into each
  // segment, though, the key address of over 1 MiB would take about 1000 MiB; some 256 copies
  // already reach the limit.
  for (int i = 0; i < 1000; ++i) text += "#EXTINF:1,\ns.ts\n";
  Result<Playlist> parsed = ParsePlaylist(text, kBase);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.status().message().find("addresses take more than 256 MiB"), std::string::npos)
      << parsed.status().message();
}

TEST(PlaylistTest, ResolvesReferencesAgainstTheBase) {
  struct Case {
    std::string base;
    std::string reference;
    std::string resolved;  // empty: refused, with `error` in the message
    std::string error;
  };
  const std::string base = "https://h.example.com/a/b/list.m3u8?t=1";
  // Surplus "../" steps stop at the root instead of failing. A scheme is compared without regard
  // to case and comes out in lowercase, but a message quotes it as written ("Data"). When the
  // reference has no scheme of its own, the message also shows what it resolved to, since the
  // fault lies in the base. A base that is no address does no harm to an absolute reference. The
  // NUL case needs an explicit length, or the string would end at "a".
  const Case cases[] = {
      {base, "seg.ts", "https://h.example.com/a/b/seg.ts", ""},
      {base, "../seg.ts", "https://h.example.com/a/seg.ts", ""},
      {base, "../../../../seg.ts", "https://h.example.com/seg.ts", ""},
      {base, "/abs/seg.ts", "https://h.example.com/abs/seg.ts", ""},
      {base, "//other.example.com/x", "https://other.example.com/x", ""},
      {base, "?t=2", "https://h.example.com/a/b/list.m3u8?t=2", ""},
      {base, "http://plain.example.com/x.ts", "http://plain.example.com/x.ts", ""},
      {base, "HTTPS://h.example.com/X.ts", "https://h.example.com/X.ts", ""},
      {base, "a b.ts", "https://h.example.com/a/b/a%20b.ts", ""},
      {base, " \tseg.ts ", "https://h.example.com/a/b/seg.ts", ""},
      {"http://h/x.m3u8", "seg.ts", "http://h/seg.ts", ""},
      {base, "ftp://h/x", "",
       "\"ftp://h/x\" is an address of the \"ftp\" scheme: only http and "
       "https addresses are read"},
      {base, "skd://key", "", "the \"skd\" scheme"},
      {base, "Data:,x", "", "the \"Data\" scheme"},
      {"file:///media/list.m3u8", "seg.ts", "",
       "\"seg.ts\" resolves to \"file:///media/seg.ts\", which is an address of the \"file\" "
       "scheme: only http and https addresses are read"},
      {"not an address", "seg.ts", "", "which is not one either"},
      {"not an address", "https://h/x", "https://h/x", ""},
      {base, std::string("a\0b", 3), "", "NUL"},
      {base, "https://", "", "is not a valid address"},
  };
  for (const Case& c : cases) {
    Result<std::string> resolved = ResolveHttpUri(c.base, c.reference);
    // An empty expected address marks a refusal, so a successful case must name its result.
    if (c.resolved.empty()) {
      // The streamed text is evaluated only if the assertion fails, so value() is reached just
      // when there is one.
      ASSERT_FALSE(resolved.ok()) << c.reference << " -> " << resolved.value();
      EXPECT_NE(resolved.status().message().find(c.error), std::string::npos)
          << resolved.status().message();
    } else {
      ASSERT_TRUE(resolved.ok()) << c.reference << ": " << resolved.status().message();
      EXPECT_EQ(resolved.value(), c.resolved) << c.reference;
    }
  }
}

TEST(PlaylistTest, ChoosesTheVariantASelectionNames) {
  struct Case {
    // Variants here have no resolution, so bandwidth alone decides.
    std::vector<int64_t> bandwidths;  // in playlist order
    std::string selection;
    size_t chosen;
  };
  // The expected indices follow from sorting by bandwidth, ties in playlist order, and taking the
  // first for "worst", the last for "best" and position (n - 1) / 2 for the rest. For 400, 100,
  // 300, 200 the sorted indices are 1, 3, 2, 0 and position 1 gives 3. With equal bandwidths,
  // "best" is therefore the last one listed. An empty or unknown selection acts as "middle", and
  // case does not matter.
  const Case cases[] = {
      {{500}, "best", 0},
      {{500}, "middle", 0},
      {{500}, "worst", 0},
      {{300, 100, 200}, "middle", 2},
      {{300, 100, 200}, "best", 0},
      {{300, 100, 200}, "worst", 1},
      {{300, 100, 200}, "", 2},
      {{300, 100, 200}, "nonsense", 2},
      // The lower of the two middle ones.
      {{400, 100, 300, 200}, "middle", 3},
      {{100, 200, 300, 400, 500, 600}, "middle", 2},
      // Equal bandwidths keep the playlist's order.
      {{100, 100, 100, 100}, "middle", 1},
      {{100, 100, 100}, "worst", 0},
      {{100, 100, 100}, "best", 2},
      {{200, 100, 200, 100}, "middle", 3},
      {{0, 9223372036854775807, 5}, "BEST", 1},
  };
  for (const Case& c : cases) {
    std::vector<Variant> variants;
    for (int64_t bandwidth : c.bandwidths) {
      variants.emplace_back();
      variants.back().bandwidth = bandwidth;
    }
    // Called without a height cap, so no variant is ruled out.
    EXPECT_EQ(ChooseVariant(variants, c.selection), c.chosen)
        << c.selection << " of " << testing::PrintToString(c.bandwidths);
  }
}

TEST(PlaylistTest, BestIsTheHighestResolutionWithinTheCapThenTheHighestBandwidth) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> variants;  // RESOLUTION, BANDWIDTH
    std::string selection;
    int max_height;
    size_t chosen;
  };
  // The 480 line variant has a higher bandwidth than the 720 one, so ranking by bandwidth and
  // ranking by resolution give different answers.
  const std::vector<std::pair<std::string, int64_t>> three = {
      {"854x480", 900}, {"1280x720", 800}, {"426x240", 300}};
  // Height is compared first, then width, then bandwidth: 960x720 at 2000 loses to 1280x720 at 900
  // and is even the "worst" of its three. The cap is inclusive, so 720 admits 1280x720 and 719
  // does not. A resolution that cannot be read counts as none, which leaves bandwidth to decide
  // among the malformed ones. For "middle" within 480, bandwidths 300 and 900 remain and the lower
  // is taken.
  const Case cases[] = {
      // Resolution beats bandwidth.
      {three, "best", 0, 1},
      {three, "worst", 0, 2},
      {three, "best", 720, 1},
      {three, "best", 719, 0},
      {three, "best", 480, 0},
      {three, "best", 300, 2},
      // Nothing fits: the lowest.
      {three, "best", 100, 2},
      {three, "worst", 100, 2},
      // At equal resolution the higher bandwidth, then the wider picture.
      {{{"1280x720", 500}, {"1280x720", 900}, {"960x720", 2000}}, "best", 0, 1},
      {{{"1280x720", 500}, {"1280x720", 900}, {"960x720", 2000}}, "worst", 0, 2},
      // Without a resolution a variant ranks below those with one, and fits any cap.
      {{{"", 5000}, {"640x360", 100}}, "best", 0, 1},
      {{{"", 5000}, {"640x360", 100}}, "best", 240, 0},
      {{{"x", 5000}, {"640x", 6000}, {"abcx36a", 100}}, "best", 0, 1},
      // "middle" goes by bandwidth as before, among the variants within the cap.
      {three, "middle", 0, 1},
      {three, "middle", 480, 2},
  };
  for (const Case& c : cases) {
    std::vector<Variant> variants;
    for (const auto& [resolution, bandwidth] : c.variants) {
      variants.emplace_back();
      variants.back().resolution = resolution;
      variants.back().bandwidth = bandwidth;
    }
    // The result is an index into the full list, even when the cap has ruled some variants out.
    EXPECT_EQ(ChooseVariant(variants, c.selection, c.max_height), c.chosen)
        << c.selection << " within " << c.max_height << " of "
        << testing::PrintToString(c.variants);
  }
}

TEST(PlaylistTest, FindsTheAudioRenditionOfAVariant) {
  // Group "two" also holds a default subtitle rendition, which must not be taken for audio. In it
  // the default beats the one listed first. In group "one" the default has no URI and so nothing
  // to fetch; the other rendition is used.
  const MasterPlaylist master = ParseMaster(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",NAME=\"in the variant\",DEFAULT=YES\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"two\",NAME=\"subs\",DEFAULT=YES,URI=\"s.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"two\",NAME=\"first\",URI=\"a1.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"two\",NAME=\"default\",DEFAULT=YES,URI=\"a2.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"one\",NAME=\"only\",URI=\"o.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"one\",NAME=\"no uri\",DEFAULT=YES\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"two\"\nv1.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"one\"\nv2.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"muxed\"\nv3.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\nv4.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"missing\"\nv5.m3u8\n");
  ASSERT_EQ(master.variants.size(), 5u);
  // No rendition is the normal answer for the last three: the audio is inside the variant itself,
  // the variant names no group, or the group it names is not listed.
  const std::optional<std::string> expected[] = {"default", "only", std::nullopt, std::nullopt,
                                                 std::nullopt};
  for (size_t i = 0; i < master.variants.size(); ++i) {
    const std::optional<Rendition> audio = AudioRenditionOf(master, master.variants[i]);
    // Fatal on a mismatch, so expected[i] is dereferenced below only when it holds a name.
    ASSERT_EQ(audio.has_value(), expected[i].has_value()) << master.variants[i].uri;
    if (audio) {
      EXPECT_EQ(audio->name, *expected[i]);
    }
  }
}

}  // namespace
}  // namespace strandway::hopper
