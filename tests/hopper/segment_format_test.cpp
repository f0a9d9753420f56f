/*
 * Checks which files CheckSegmentFormat accepts for each SegmentFormat and how it describes those
 * it refuses. Small builders make the bytes of transport stream packets, ID3 tags, ADTS frames and
 * ISO BMFF boxes, with sizes that can be made to lie. A single test goes through a table of such
 * contents, writes each to a scratch file and compares the Status with the expected part of the
 * error.
 */
#include "hopper/segment_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace strandway::hopper {
namespace {

using strandway::testing::ScratchDir;
using ::testing::HasSubstr;

constexpr char kHtml[] =
    "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head></html>\n";

// `count` MPEG-TS packets.
std::string Ts(int count) {
  std::string packets;
  // The sync byte 0x47 is the letter G, which is why an error quoting such a file starts with
  // "G\xff\xff".
  for (int i = 0; i < count; ++i) packets += '\x47' + std::string(187, '\xff');
  return packets;
}

// An ID3v2.4 tag of `body` bytes; `size` overrides the size it claims.
std::string Id3(size_t body, size_t size = std::string::npos) {
  if (size == std::string::npos) size = body;
  std::string tag("ID3\x04\0\0", 6);
  // The size is written as four groups of 7 bits, highest first: 50 becomes 00 00 00 32 and 100000
  // becomes 00 06 0D 20 in hex.
  for (int shift = 21; shift >= 0; shift -= 7)
    tag.push_back(static_cast<char>(size >> shift & 0x7F));
  return tag + std::string(body, '\0');
}

// `count` ADTS frames (AAC LC, 44.1 kHz, stereo) of `length` bytes each.
std::string Adts(int count, size_t length) {
  std::string frames;
  for (int i = 0; i < count; ++i) {
    // The 13-bit frame length counts these 7 header bytes and is split 2, 8 and 3 bits over the
    // fourth to sixth. A length of 100 gives 80 0C 9F in hex.
    frames += std::string{'\xff',
                          '\xf1',
                          '\x50',
                          static_cast<char>(0x80 | (length >> 11 & 0x03)),
                          static_cast<char>(length >> 3 & 0xFF),
                          static_cast<char>((length & 0x07) << 5 | 0x1F),
                          '\xfc'};
    // `length` must be at least 7, or the unsigned subtraction wraps around.
    frames += std::string(length - 7, '\x21');
  }
  return frames;
}

// An ISO BMFF box of `type`, of `size` bytes as it says, of 16 in truth.
std::string Box(const std::string& type, uint32_t size = 16) {
  std::string box;
  // Big-endian, as the format has it. A claim larger than the file still passes, as the moof of
  // 0x00012345 shows, but 4 is refused because size and type alone take 8 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) box.push_back(static_cast<char>(size >> shift));
  return box + type + std::string(8, '\0');
}

struct FormatCase {
  // Also the name of the scratch file, so it has to be unique and free of slashes.
  const char* name;
  std::string bytes;
  SegmentFormat format;
  const char* error;  // a part of the error; nullptr: the file passes
};

TEST(SegmentFormatTest, FilesAreTakenOnlyWhenTheyBeginAsTheirTrackSays) {
  const auto kPlain = SegmentFormat::kMpegTsOrPackedAudio;
  const auto kMapped = SegmentFormat::kFmp4OrMpegTs;
  std::string lost_packet = Ts(5);
  // Breaks the sync byte of the third packet, at offset 376, so the first packet alone looks
  // right.
  lost_packet[2 * 188] = '\x46';
  // The first header places the next frame at offset 100, but the real one starts at 111, behind
  // the 11 bytes of text.
  std::string misplaced_frame = Adts(1, 100) + "not a frame" + Adts(1, 100);
  // The same kind of content can pass under one format and fail under another: ADTS is fine as
  // packed audio but not in an fMP4 track.
  const std::vector<FormatCase> cases = {
      {"TransportStream", Ts(5), kPlain, nullptr},
      {"TransportStreamOfOnePacket", Ts(1), kPlain, nullptr},
      {"TransportStreamBehindId3", Id3(50) + Ts(5), kPlain, nullptr},
      {"AdtsBehindTwoId3Tags", Id3(40) + Id3(3) + Adts(3, 100), kPlain, nullptr},
      {"Mp3", std::string("\xff\xfb\x90\x64", 4) + std::string(413, '\0'), kPlain, nullptr},
      {"Ac3", std::string("\x0b\x77", 2) + std::string(500, '\x10'), kPlain, nullptr},
      {"HtmlPage", kHtml, kPlain,
       "not MPEG-TS or packed audio: it is an HTML page beginning \"<!DOCTYPE "
       "html>\\x0a<html><h\""},
      {"HtmlPageAfterABlankLine", std::string("\r\n  ") + kHtml, kPlain, "an HTML page"},
      {"HtmlPageBehindId3", Id3(20) + kHtml, kPlain, "an HTML page"},
      {"Empty", "", kPlain, "not MPEG-TS or packed audio: it is empty"},
      {"TransportStreamWithALostSyncByte", lost_packet, kPlain, "it begins \"G\\xff\\xff"},
      {"AdtsWhoseNextFrameIsNotWhereTheFirstSays", misplaced_frame, kPlain, "it begins"},
      {"NothingButId3", Id3(30), kPlain, "nothing but ID3 tags"},
      {"Id3LongerThanTheFile", Id3(10, 100000) + Ts(5), kPlain, "nothing but ID3 tags"},
      {"Fmp4WithoutAnInitSection", Box("styp") + Box("moof"), kPlain, "it begins"},
      {"Fmp4InitSection", Box("ftyp") + Box("moov"), kMapped, nullptr},
      {"Fmp4Segment", Box("moof", 0x00012345) + Box("mdat"), kMapped, nullptr},
      {"Fmp4SegmentWithAnIndex", Box("sidx") + Box("moof"), kMapped, nullptr},
      {"TransportStreamAfterItsTables", Ts(5), kMapped, nullptr},
      {"HtmlPageInAnFmp4Track", kHtml, kMapped, "not fMP4 or MPEG-TS: it is an HTML page"},
      {"BoxTooShortForItsHead", Box("moof", 4), kMapped, "not fMP4 or MPEG-TS"},
      {"BoxOfAnUnknownType", Box("wxyz"), kMapped, "it begins \"\\x00\\x00\\x00\\x10wxyz"},
      {"AdtsInAnFmp4Track", Adts(3, 100), kMapped, "not fMP4 or MPEG-TS"},
      {"AnythingUnchecked", kHtml, SegmentFormat::kUnchecked, nullptr},
  };
  ScratchDir dir;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the check opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    Status checked = CheckSegmentFormat(path, c.format);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.message();
    } else {
      EXPECT_THAT(checked.message(), HasSubstr(c.error));
    }
  }
  // Kept out of the table because the loop creates a file for each of its cases.
  EXPECT_THAT(CheckSegmentFormat(dir.path() + "/missing", kPlain).message(),
              HasSubstr("unreadable"));
}

}  // namespace
}  // namespace strandway::hopper
