// How the web front end's server hands out the library's files: an
// allow-list of media shown inline, everything else saved; byte ranges kept
// within the file.

#include "cli/media_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/byte_range.h"

namespace strandway::cli {
namespace {

// Goes by the file name alone: the last extension decides, in either case of letters. So
// clip.mp4.html is saved, while clip.html.mp4 is shown as video.
TEST(MediaTypeTest, AllowListedMediaInlineEverythingElseAnAttachment) {
  struct Case {
    const char* path;
    const char* type;  // attachments are application/octet-stream
  };
  const Case cases[] = {
      {"/srv/media/demo.mp4", "video/mp4"},
      {"/srv/media/DEMO.MP4", "video/mp4"},
      {"/srv/media/clip.webm", "video/webm"},
      {"/srv/media/film.mkv", "video/x-matroska"},
      {"/srv/media/old.mov", "video/quicktime"},
      {"/srv/media/song.mp3", "audio/mpeg"},
      {"/srv/media/song.m4a", "audio/mp4"},
      {"/srv/media/song.opus", "audio/opus"},
      {"/srv/media/song.flac", "audio/flac"},
      {"/srv/media/thumb.jpg", "image/jpeg"},
      {"/srv/media/thumb.JPEG", "image/jpeg"},
      {"/srv/media/thumb.png", "image/png"},
      {"/srv/media/thumb.webp", "image/webp"},
      {"/srv/media/thumb.gif", "image/gif"},
      {"/srv/media/a.b.mp4", "video/mp4"},
      // Pages, scripts and images that can carry scripts are saved.
      {"/srv/media/page.html", ""},
      {"/srv/media/page.htm", ""},
      {"/srv/media/page.xhtml", ""},
      {"/srv/media/image.svg", ""},
      {"/srv/media/script.js", ""},
      {"/srv/media/style.css", ""},
      {"/srv/media/data.json", ""},
      {"/srv/media/doc.pdf", ""},
      {"/srv/media/clip.mp4.html", ""},
      {"/srv/media/clip.html.mp4", "video/mp4"},
      // No extension: a folder's dot does not count, nor a dot-file's.
      {"/srv/media/clip", ""},
      {"/srv/media.mp4/clip", ""},
      {"/srv/media/.mp4", ""},
      {"/srv/media/clip.", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const FileType type = FileTypeFor(c.path);
    if (*c.type) {
      EXPECT_EQ(type.content_type, c.type) << c.path;
      EXPECT_FALSE(type.attachment) << c.path;
    } else {
      EXPECT_EQ(type.content_type, "application/octet-stream") << c.path;
      EXPECT_TRUE(type.attachment) << c.path;
    }
  }
}

// Here the content decides instead of a name, so markup or an unknown format is saved even if it
// was meant as a thumbnail.
TEST(MediaTypeTest, ThumbnailsAreImagesByTheirFirstBytesOrSaved) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, because several heads contain null bytes. The s suffix keeps what follows
    // them, where a plain C string would stop at the first.
    std::string head;
    const char* type;  // attachments are application/octet-stream
  };
  // RIFF alone is not enough: bytes 8 to 11 must read WEBP, so the WAVE head is refused. A head of
  // just FF D8 is too short to count as a JPEG.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n\0\0\0\r"s, "image/png"},
      {"GIF89a\x01\0\x01\0\0\0"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBP"s, "image/webp"},
      {"RIFF\x24\0\0\0WAVE"s, ""},
      {"<html><script>", ""},
      {"<svg xmlns=", ""},
      {"\xFF\xD8"s, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const FileType type = ImageTypeOf(c.head);
    EXPECT_EQ(type.content_type, *c.type ? c.type : "application/octet-stream") << c.head;
    // A head is an attachment exactly when its row names no image type.
    EXPECT_EQ(type.attachment, !*c.type) << c.head;
  }
}

// The header carries the last path component twice: as a quoted plain name, and percent-encoded as
// UTF-8 in filename*, which keeps the exact name.
TEST(MediaTypeTest, DispositionNamesTheFileSafely) {
  struct Case {
    const char* path;
    const char* disposition;
  };
  // In the plain name, quotes, backslashes, control characters and non-ASCII bytes each become an
  // underscore. The two bytes of the accented letter plus CR and LF thus give four in
  // "caf____.txt". This keeps a name from closing the quotes or starting a new header line. A
  // semicolon may stay inside the quotes but is encoded in filename*.
  const Case cases[] = {
      {"/srv/media/demo.mp4", "inline; filename=\"demo.mp4\"; filename*=UTF-8''demo.mp4"},
      {"/srv/media/page.html", "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"/srv/my \"best\" clip.mp4",
       "inline; filename=\"my _best_ clip.mp4\"; filename*=UTF-8''my%20%22best%22%20clip.mp4"},
      {"/srv/caf\xC3\xA9\r\n.txt",
       "attachment; filename=\"caf____.txt\"; filename*=UTF-8''caf%C3%A9%0D%0A.txt"},
      {"/srv/a\\b;c.gif", "inline; filename=\"a_b;c.gif\"; filename*=UTF-8''a%5Cb%3Bc.gif"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentDisposition(FileTypeFor(c.path), c.path), c.disposition) << c.path;
  }
}

// ChooseRange turns the requested ranges and the file size into one of three answers: the whole
// file, one part, or a refusal.
TEST(ByteRangeTest, OneRangeKeptWithinTheFileOthersWholeOrRefused) {
  using Kind = RangeChoice::Kind;
  struct Case {
    // Pairs of first and last byte, both inclusive. A last of -1 means up to the end; a first of
    // -1 makes the second number a count of bytes from the end.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    uint64_t size;
    Kind kind;
    // Compared, like `last`, only when the kind is kPart; in the other rows the zeros are not
    // checked.
    uint64_t first;
    uint64_t last;
  };
  // For 1000 bytes, {-1, 100} starts at 1000 - 100 = 900 and ends at 999, and {-1, 5000} is cut to
  // start at 0. An empty file has no byte to give, so even {0, -1} cannot be satisfied. No range
  // at all means the whole file.
  const Case cases[] = {
      {{}, 1000, Kind::kWhole, 0, 0},
      {{{0, 99}}, 1000, Kind::kPart, 0, 99},
      {{{100, -1}}, 1000, Kind::kPart, 100, 999},
      {{{999, 999}}, 1000, Kind::kPart, 999, 999},
      // The last bytes, and more of them than there are.
      {{{-1, 100}}, 1000, Kind::kPart, 900, 999},
      {{{-1, 5000}}, 1000, Kind::kPart, 0, 999},
      // A last byte beyond the end is the end.
      {{{990, 5000}}, 1000, Kind::kPart, 990, 999},
      // Nothing of the file.
      {{{1000, -1}}, 1000, Kind::kUnsatisfiable, 0, 0},
      {{{4000, 5000}}, 1000, Kind::kUnsatisfiable, 0, 0},
      {{{-1, 0}}, 1000, Kind::kUnsatisfiable, 0, 0},
      {{{10, 5}}, 1000, Kind::kUnsatisfiable, 0, 0},
      {{{-1, -1}}, 1000, Kind::kUnsatisfiable, 0, 0},
      {{{0, -1}}, 0, Kind::kUnsatisfiable, 0, 0},
      {{{-1, 10}}, 0, Kind::kUnsatisfiable, 0, 0},
      // Several: the whole file.
      {{{0, 9}, {20, 29}}, 1000, Kind::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    const RangeChoice choice = ChooseRange(c.ranges, c.size);
    // Names the request and the size in a failure, since the rows have no label of their own.
    SCOPED_TRACE(::testing::PrintToString(c.ranges) + " of " + std::to_string(c.size));
    EXPECT_EQ(choice.kind, c.kind);
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(choice.first, c.first);
      EXPECT_EQ(choice.last, c.last);
    }
  }
}

}  // namespace
}  // namespace strandway::cli
