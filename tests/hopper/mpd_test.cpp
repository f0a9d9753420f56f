/*
 * Exercises the DASH manifest reader with manifests written inline: addressing of segments,
 * refusal of malformed input, recognition of manifest text, reading of sidx index boxes, and the
 * choice of video and audio tracks. Mpd wraps a body in a root element, while Lines and Bytes
 * flatten a parsed representation into strings, so expected results are plain lists of text.
 * Larger sets of cases sit in tables run by a loop. Parsing gets a fixed base address and a fixed
 * clock, so relative addresses and live segment counts come out the same on each run.
 */
#include "hopper/mpd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hopper/dash_tracks.h"

namespace strandway::hopper {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The query matters: resolving a relative path drops it, so "v.mp4" lands at /show/v.mp4, while a
// segment without an address of its own takes this whole base, "?token=1" included.
const std::string kBase = "https://cdn.example.com/show/manifest.mpd?token=1";
// 2027-01-03T17:00:00Z.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1798995600)};

// Both strings are pasted in verbatim, without escaping, so the caller supplies finished XML. That
// also lets the refusal cases put a faulty value inside an otherwise valid root.
std::string Mpd(const std::string& attributes, const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" " + attributes +
         ">" + body + "</MPD>";
}

// Converts offset and length to the inclusive first-last form of an HTTP range: offset 100 with
// length 500 gives " bytes=100-599". An absent range gives an empty string, so whole-file
// addresses print bare. The length must be at least 1, or the last byte would come before the
// first.
std::string Bytes(const std::optional<ByteRange>& range) {
  if (!range) return "";
  return " bytes=" + std::to_string(range->offset) + "-" +
         std::to_string(range->offset + range->length - 1);
}

// A representation as lines: its init section, then its segments (address,
// range, duration), or its index.
std::vector<std::string> Lines(const DashRepresentation& rep) {
  std::vector<std::string> lines;
  // The order is fixed as init, index, segments, and the comparisons are ordered, so expected
  // lists have to follow it.
  if (rep.init) lines.push_back("init " + rep.init->uri + Bytes(rep.init->range));
  if (rep.index) lines.push_back("index " + rep.index->uri + Bytes(rep.index->range));
  for (const DashSegment& segment : rep.segments) {
    char duration[32];
    // %.3g drops trailing zeros, so 2.0 prints as "2" and 2.5 as "2.5". It also rounds to three
    // significant digits; a smaller difference in duration does not show in the comparison.
    std::snprintf(duration, sizeof duration, " %.3g s", segment.duration);
    lines.push_back(segment.uri + Bytes(segment.range) + duration);
  }
  return lines;
}

TEST(MpdTest, DescribesTheSegmentsOfEveryAddressingForm) {
  struct Case {
    const char* name;
    std::string mpd;
    size_t representation;  // of the first period
    // The complete output of Lines: an extra or missing segment fails the case just as a wrong
    // address does.
    std::vector<std::string> lines;
  };
  // Where the less obvious numbers come from: 2.5 s of 1 s segments rounds up to three, numbered 7
  // to 9, the last still listed at its full 1 s. In the timeline, the period ends at 100 + 10 * 10
  // = 200 ticks, so r=-1 yields 155 and 180 and stops before 205. The first live case is 10 s old,
  // which completes two 4 s segments. The second is 60 s old (18:59 at +02:00 is 16:59 UTC), so
  // numbers 0 to 29 are complete and a 4 s buffer keeps 28 and 29.
  const Case cases[] = {
      {"SegmentList with an init range and media ranges",
       Mpd(R"(type="static" mediaPresentationDuration="PT4S")",
           R"(<Period><AdaptationSet mimeType="video/mp4"><Representation id="v" bandwidth="1">)"
           R"(<SegmentList timescale="1000" duration="2000">)"
           R"(<Initialization sourceURL="v.mp4" range="0-99"/>)"
           R"(<SegmentURL media="v.mp4" mediaRange="100-599"/><SegmentURL mediaRange="600-999"/>)"
           R"(</SegmentList></Representation></AdaptationSet></Period>)"),
       0,
       {"init https://cdn.example.com/show/v.mp4 bytes=0-99",
        "https://cdn.example.com/show/v.mp4 bytes=100-599 2 s",
        "https://cdn.example.com/show/manifest.mpd?token=1 bytes=600-999 2 s"}},
      {"SegmentBase: the index to read, and the init section before it",
       Mpd(R"(mediaPresentationDuration="PT10S")",
           R"(<Period><AdaptationSet contentType="audio"><Representation id="a" bandwidth="1">)"
           R"(<BaseURL>audio.m4a</BaseURL><SegmentBase indexRange="700-899"/>)"
           R"(</Representation><Representation id="b" bandwidth="2"><BaseURL>b.m4a</BaseURL>)"
           R"(<SegmentBase indexRange="1000-1099"><Initialization range="0-499"/></SegmentBase>)"
           R"(</Representation></AdaptationSet></Period>)"),
       1,
       {"init https://cdn.example.com/show/b.m4a bytes=0-499",
        "index https://cdn.example.com/show/b.m4a bytes=1000-1099"}},
      {"BaseURL at every level, each against the one above; an absolute one starts afresh",
       Mpd(R"(mediaPresentationDuration="PT2S")",
           R"(<BaseURL>https://media.example.net/root/</BaseURL><Period><BaseURL>p1/</BaseURL>)"
           R"(<AdaptationSet mimeType="video/mp4"><BaseURL>../set/</BaseURL>)"
           R"(<SegmentTemplate timescale="1" duration="1" media="$RepresentationID$/$Number$.m4s")"
           R"( initialization="$RepresentationID$/init.mp4"/>)"
           R"(<Representation id="r1" bandwidth="1"><BaseURL>rep/</BaseURL></Representation>)"
           R"(<Representation id="r2" bandwidth="1"><BaseURL>http://other.example.org/x/)"
           R"(</BaseURL></Representation></AdaptationSet></Period>)"),
       0,
       {"init https://media.example.net/root/set/rep/r1/init.mp4",
        "https://media.example.net/root/set/rep/r1/1.m4s 1 s",
        "https://media.example.net/root/set/rep/r1/2.m4s 1 s"}},
      {"$Number$ with a start number, widths, $Bandwidth$ and $$; a partial last segment",
       Mpd(R"(mediaPresentationDuration="PT2.5S")",
           R"(<Period><AdaptationSet mimeType="video/mp4"><Representation id="hd" bandwidth="800">)"
           R"(<SegmentTemplate timescale="90000" duration="90000" startNumber="7")"
           R"( media="s/$RepresentationID$_$Bandwidth%06d$_$Number%03d$$$.m4s"/>)"
           R"(</Representation></AdaptationSet></Period>)"),
       0,
       {"https://cdn.example.com/show/s/hd_000800_007$.m4s 1 s",
        "https://cdn.example.com/show/s/hd_000800_008$.m4s 1 s",
        "https://cdn.example.com/show/s/hd_000800_009$.m4s 1 s"}},
      {"$Time$ with a timeline: t, d, r repeats, and r=-1 to the period's end",
       Mpd(R"(mediaPresentationDuration="PT10S")",
           R"(<Period><AdaptationSet mimeType="audio/mp4"><Representation id="a" bandwidth="1">)"
           R"(<SegmentTemplate timescale="10" presentationTimeOffset="100" media="$Time$.m4s">)"
           R"(<SegmentTimeline><S t="100" d="20" r="1"/><S d="15"/><S d="25" r="-1"/>)"
           R"(</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period>)"),
       0,
       {"https://cdn.example.com/show/100.m4s 2 s", "https://cdn.example.com/show/120.m4s 2 s",
        "https://cdn.example.com/show/140.m4s 1.5 s", "https://cdn.example.com/show/155.m4s 2.5 s",
        "https://cdn.example.com/show/180.m4s 2.5 s"}},
      {"templates inherited from the period, the representation's attributes first",
       Mpd(R"(mediaPresentationDuration="PT3S")",
           R"(<Period><SegmentTemplate timescale="1" duration="1" media="$Number$.ts"/>)"
           R"(<AdaptationSet mimeType="video/mp2t"><Representation id="a" bandwidth="1">)"
           R"(<SegmentTemplate duration="3"/></Representation></AdaptationSet></Period>)"),
       0,
       {"https://cdn.example.com/show/1.ts 3 s"}},
      {"a live $Number$ template: the last three segments complete now",
       Mpd(R"(type="dynamic" availabilityStartTime="2027-01-03T16:59:50Z")",
           R"(<Period start="PT0S"><AdaptationSet mimeType="video/mp4">)"
           R"(<Representation id="v" bandwidth="1"><SegmentTemplate timescale="1000")"
           R"( duration="4000" media="$Number$.m4s"/></Representation></AdaptationSet></Period>)"),
       0,
       {"https://cdn.example.com/show/1.m4s 4 s", "https://cdn.example.com/show/2.m4s 4 s"}},
      {"a live $Number$ template within its time shift buffer",
       Mpd(R"(type="dynamic" availabilityStartTime="2027-01-03T18:59:00+02:00")"
           R"( timeShiftBufferDepth="PT4S")",
           R"(<Period><AdaptationSet mimeType="video/mp4">)"
           R"(<Representation id="v" bandwidth="1"><SegmentTemplate timescale="1" duration="2")"
           R"( startNumber="0" media="$Number$.m4s"/></Representation></AdaptationSet></Period>)"),
       0,
       {"https://cdn.example.com/show/28.m4s 2 s", "https://cdn.example.com/show/29.m4s 2 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kNow matters for the dynamic manifests, whose listed segments depend on the time elapsed
    // since availabilityStartTime.
    Result<DashManifest> manifest = ParseMpd(c.mpd, kBase, kNow);
    ASSERT_TRUE(manifest.ok()) << manifest.status().message();
    ASSERT_FALSE(manifest.value().periods.empty());
    const DashPeriod& period = manifest.value().periods[0];
    // Fatal, because the next line indexes with this number. A failed ASSERT leaves the whole
    // test, so later cases in the table do not run.
    ASSERT_LT(c.representation, period.representations.size());
    EXPECT_THAT(Lines(period.representations[c.representation]), ElementsAreArray(c.lines));
  }
}

TEST(MpdTest, RefusesWhatItCannotReadSafely) {
  // Opening and closing halves of one minimal representation; a case puts its segment description
  // between them, so that description is what the parser should object to.
  const std::string rep_start = R"(<Period><AdaptationSet mimeType="video/mp4">)"
                                R"(<Representation id="v" bandwidth="1">)";
  const std::string rep_end = "</Representation></AdaptationSet></Period>";
  struct Case {
    std::string text;
    // Part of the expected message, matched as a substring, so wording around it may change
    // freely.
    std::string error;
  };
  // The "more than" cases guard against small texts that expand into huge lists: P1000D at one
  // segment a second means 86,400,000 segments, and r="999999" means a million from a single S
  // element. The entity case is refused for having a document type at all. "no duration to count"
  // arises because a static $Number$ template without a period length gives no end to count to.
  // The range 9-3 ends before it starts.
  const Case cases[] = {
      {"#EXTM3U\n", "not well-formed XML"},
      {"<MPD><Period>", "not well-formed XML"},
      {"<html><body/></html>", "its root is not MPD"},
      {"<!DOCTYPE MPD [<!ENTITY a \"aaaa\">]><MPD>&a;</MPD>", "document type"},
      {Mpd("", ""), "no Period"},
      {Mpd(R"(mediaPresentationDuration="1 hour")", "<Period/>"), "is not a duration"},
      {Mpd("", "<BaseURL>file:///etc/</BaseURL><Period/>"), "file:///etc/"},
      {Mpd(R"(mediaPresentationDuration="PT2S")",
           rep_start + R"(<SegmentTemplate duration="1" media="$Name$.m4s"/>)" + rep_end),
       "$Name$"},
      {Mpd(R"(mediaPresentationDuration="PT2S")",
           rep_start + R"(<SegmentTemplate duration="1" media="$Number%5x$.m4s"/>)" + rep_end),
       "%0Nd"},
      {Mpd("", rep_start + R"(<SegmentTemplate duration="1" media="$Number$.m4s"/>)" + rep_end),
       "no duration to count"},
      {Mpd(R"(mediaPresentationDuration="P1000D")",
           rep_start + R"(<SegmentTemplate duration="1" media="$Number$.m4s"/>)" + rep_end),
       "more than"},
      {Mpd(R"(mediaPresentationDuration="PT2S")",
           rep_start +
               R"(<SegmentTemplate media="$Time$"><SegmentTimeline><S d="1" r="999999"/>)"
               R"(</SegmentTimeline></SegmentTemplate>)" +
               rep_end),
       "more than"},
      {Mpd(R"(type="dynamic")",
           rep_start + R"(<SegmentTemplate duration="1" media="$Number$.m4s"/>)" + rep_end),
       "availabilityStartTime"},
      {Mpd("", rep_start + R"(<SegmentBase indexRange="9-3"/>)" + rep_end), "indexRange"},
  };
  for (const Case& c : cases) {
    Result<DashManifest> manifest = ParseMpd(c.text, kBase, kNow);
    ASSERT_FALSE(manifest.ok()) << c.text;
    EXPECT_THAT(manifest.status().message(), HasSubstr(c.error)) << c.text;
  }
}

// Recognition works on the beginning of the text rather than on a full parse: the second sample
// has an unclosed root and is still accepted.
TEST(MpdTest, TellsAManifestFromOtherText) {
  EXPECT_TRUE(LooksLikeMpd("<MPD/>"));
  // A byte order mark, white space, the XML declaration and comments may precede the root element.
  EXPECT_TRUE(
      LooksLikeMpd("\xEF\xBB\xBF \n<?xml version=\"1.0\"?><!-- made by x --><MPD a=\"b\">"));
  // A namespace prefix on the root name does not hide it.
  EXPECT_TRUE(LooksLikeMpd("<dash:MPD xmlns:dash=\"urn:mpeg:dash:schema:mpd:2011\">"));
  EXPECT_FALSE(LooksLikeMpd("#EXTM3U\n#EXT-X-TARGETDURATION:1\n"));
  // The element name has to match as a whole, not merely begin with MPD.
  EXPECT_FALSE(LooksLikeMpd("<?xml version=\"1.0\"?><MPDX/>"));
  // A comment without an end leaves no root element to find, so the answer is false rather than an
  // error.
  EXPECT_FALSE(LooksLikeMpd("<!-- unclosed"));
  EXPECT_FALSE(LooksLikeMpd(""));
}

// A sidx box (version 0 or 1) listing subsegments of these sizes, each of a
// second at a timescale of 1000, the first `gap` bytes after the box.
std::string Sidx(int version, const std::vector<uint32_t>& sizes, uint32_t gap) {
  std::string body;
  // Appends a 32-bit value most significant byte first, the byte order of MP4 boxes, whatever the
  // order of the host.
  auto be32 = [&body](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((v >> shift) & 0xFF);
  };
  be32(static_cast<uint32_t>(version) << 24);  // version and flags
  be32(1);                                     // reference ID
  be32(1000);                                  // timescale
  // The earliest presentation time and the first offset take 32 bits each in version 0 and 64 bits
  // each in version 1. The version 1 branch therefore writes four words, with the gap in the low
  // half of the second pair.
  if (version == 0) {
    be32(0);
    be32(gap);
  } else {
    be32(0), be32(0), be32(0), be32(gap);
  }
  // Two 16-bit fields written as one word: the upper half stays zero as long as there are fewer
  // than 65536 sizes.
  be32(static_cast<uint32_t>(sizes.size()));  // reserved, reference count
  for (uint32_t size : sizes) {
    // The top bit of this word is the reference type and the other 31 are the size, so a size
    // below 0x80000000 describes media, not another index.
    be32(size);
    be32(1000);
    // The top bit says that the subsegment starts with a stream access point, and the next three
    // bits give its type, 1.
    be32(0x90000000u);
  }
  std::string box;
  // A box's size counts its own 8-byte header, four bytes of size and four of type. Three
  // subsegments in version 0 give a body of 60 bytes and a total of 68.
  const uint32_t total = static_cast<uint32_t>(body.size() + 8);
  for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>((total >> shift) & 0xFF);
  return box + "sidx" + body;
}

TEST(MpdTest, ReadsTheSegmentRangesOfASidxBox) {
  const std::string media = "https://cdn.example.com/a.mp4";
  for (int version : {0, 1}) {
    SCOPED_TRACE("version " + std::to_string(version));
    // A "styp" box before the index, as some packagers put it.
    const std::string styp("\0\0\0\x0cstypiso6", 12);
    // The 10-byte gap checks that the box's first offset is added, not just the end of the box.
    const std::string sidx = Sidx(version, {500, 700, 300}, 10);
    // The 1000 is the position in the media file of the first byte passed in; the resulting ranges
    // are positions in the file, not in this buffer.
    Result<std::vector<DashSegment>> segments = ParseSegmentIndex(styp + sidx, 1000, media);
    ASSERT_TRUE(segments.ok()) << segments.status().message();
    DashRepresentation rep;
    rep.segments = segments.value();
    // Offsets count from the end of the sidx box. In version 0 that is 1000 + 12 + 68 + 10 = 1090,
    // so the ranges are 1090-1589, 1590-2289 and 2290-2589. Version 1 has a box 8 bytes longer,
    // which shifts them all by 8.
    const int64_t first = 1000 + 12 + static_cast<int64_t>(sidx.size()) + 10;
    EXPECT_THAT(Lines(rep), ElementsAreArray({media + " bytes=" + std::to_string(first) + "-" +
                                                  std::to_string(first + 499) + " 1 s",
                                              media + " bytes=" + std::to_string(first + 500) +
                                                  "-" + std::to_string(first + 1199) + " 1 s",
                                              media + " bytes=" + std::to_string(first + 1200) +
                                                  "-" + std::to_string(first + 1499) + " 1 s"}));
  }
  const std::string whole = Sidx(0, {500}, 0);
  // One byte short of the size that the box declares, so the index is incomplete and must be
  // refused.
  EXPECT_FALSE(ParseSegmentIndex(whole.substr(0, whole.size() - 1), 0, media).ok());
  // A well-formed box, but no sidx among the input. The literal is split because "f" is a hex
  // digit and would otherwise be read as part of the \x08 escape; the explicit length keeps the
  // leading zero bytes.
  EXPECT_FALSE(ParseSegmentIndex(std::string("\0\0\0\x08"
                                             "free",
                                             8),
                                 0, media)
                   .ok());
  // The top bit set marks a reference to a further index instead of media, which is refused.
  EXPECT_FALSE(ParseSegmentIndex(Sidx(0, {0x80000010u}, 0), 0, media).ok());
}

TEST(MpdTest, TakesTheBestVideoWithinTheCapAndTheBestAudioButNeverDrm) {
  // The bandwidths are set so that a wrong rule shows: v480 has more than v720, so ranking by
  // bandwidth alone would pick the smaller picture. The protected entries would win on quality,
  // and carry ContentProtection once on the adaptation set and once on the representation, so both
  // places have to be honoured.
  const std::string mpd = Mpd(
      R"(mediaPresentationDuration="PT1S")",
      R"(<Period><AdaptationSet contentType="video">)"
      R"(<SegmentTemplate duration="1" media="$RepresentationID$.m4s"/>)"
      R"(<Representation id="v480" bandwidth="900" width="854" height="480"/>)"
      R"(<Representation id="v720" bandwidth="800" width="1280" height="720"/>)"
      R"(<Representation id="v240" bandwidth="300" width="426" height="240"/></AdaptationSet>)"
      R"(<AdaptationSet contentType="video"><ContentProtection schemeIdUri="urn:x"/>)"
      R"(<SegmentTemplate duration="1" media="$RepresentationID$.m4s"/>)"
      R"(<Representation id="drm1080" bandwidth="5000" width="1920" height="1080"/>)"
      R"(</AdaptationSet><AdaptationSet mimeType="audio/mp4">)"
      R"(<SegmentTemplate duration="1" media="$RepresentationID$.m4s"/>)"
      R"(<Representation id="a64" bandwidth="64000"/><Representation id="a128" bandwidth="128000"/>)"
      R"(<Representation id="drm256" bandwidth="256000"><ContentProtection schemeIdUri="urn:x"/>)"
      R"(</Representation></AdaptationSet></Period>)");
  Result<DashManifest> manifest = ParseMpd(mpd, kBase, kNow);
  ASSERT_TRUE(manifest.ok()) << manifest.status().message();
  // The representations here use templates, which need no index, so a reader that can only fail is
  // enough.
  const IndexReader no_index = [](const InitSection&) -> Result<std::string> {
    return Status::Error("no index here");
  };
  struct Case {
    int max_height;
    bool audio_only;
    std::vector<std::string> chosen;
  };
  // A cap of 0 means no limit, and a cap is inclusive: 720 still admits v720. At 600 the choice
  // falls to v480; at 100 no picture fits and the lowest, v240, is taken instead of failing. Audio
  // ignores the cap.
  const Case cases[] = {
      {0, false, {"\"v720\" (1280x720, 800 bit/s)", "\"a128\" (128000 bit/s)"}},
      {720, false, {"\"v720\" (1280x720, 800 bit/s)", "\"a128\" (128000 bit/s)"}},
      {600, false, {"\"v480\" (854x480, 900 bit/s)", "\"a128\" (128000 bit/s)"}},
      {100, false, {"\"v240\" (426x240, 300 bit/s)", "\"a128\" (128000 bit/s)"}},
      {0, true, {"\"a128\" (128000 bit/s)"}},
  };
  for (const Case& c : cases) {
    Result<DashTracks> tracks =
        TracksOfManifest(manifest.value(), c.max_height, c.audio_only, no_index);
    ASSERT_TRUE(tracks.ok()) << tracks.status().message();
    EXPECT_THAT(tracks.value().chosen, ElementsAreArray(c.chosen)) << c.max_height;
    // The manifest has no type attribute, which in DASH means static, so its segment list is
    // final.
    EXPECT_TRUE(tracks.value().tracks[0].ended);
  }

  const std::string drm_only =
      Mpd(R"(mediaPresentationDuration="PT1S")",
          R"(<Period><AdaptationSet contentType="video"><ContentProtection schemeIdUri="urn:x"/>)"
          R"(<SegmentTemplate duration="1" media="$RepresentationID$.m4s"/>)"
          R"(<Representation id="v" bandwidth="1" height="720"/></AdaptationSet></Period>)");
  manifest = ParseMpd(drm_only, kBase, kNow);
  ASSERT_TRUE(manifest.ok()) << manifest.status().message();
  // A protected manifest still parses; the refusal comes at the choice of tracks, once nothing
  // unprotected is left, and the message has to tell the user why.
  Result<DashTracks> refused = TracksOfManifest(manifest.value(), 0, false, no_index);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("DRM"));
}

}  // namespace
}  // namespace strandway::hopper
