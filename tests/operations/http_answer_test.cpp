/*
 * Checks how an HTTP answer's status and headers are read for a download that may be resumed. From
 * them come the size of the whole file, whether the body replaces, extends or restarts what is on
 * disk, whether the file is still the same version, and whether the server can send ranges. No
 * connection is made: Head() builds each answer by hand, and tables of cases pair it with the
 * result expected.
 */
#include "operations/streamer/http_answer.h"

#include <gtest/gtest.h>

namespace strandway {
namespace {

// Keeps the headers in the order given, which lets a case put Last-Modified before the ETag that
// should win.
HttpHead Head(long status, std::vector<std::pair<std::string, std::string>> headers) {
  HttpHead head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

TEST(HttpAnswerTest, LengthIsTheWholeFiles) {
  struct Case {
    const char* name;
    HttpHead head;
    // 0 stands for an unknown size: the header is missing, is no plain number, does not fit in 64
    // bits, or the range gives its total as "*".
    int64_t want;
  };
  // For a 206 the Content-Length covers only the part sent, so 1000 bytes of "bytes
  // 1000-1999/2000" still give 2000. Without a "/total" in the range there is nothing better than
  // the Content-Length.
  const Case cases[] = {
      {"plain", Head(200, {{"Content-Length", "2000"}}), 2000},
      {"range gives the total",
       Head(206, {{"Content-Length", "1000"}, {"Content-Range", "bytes 1000-1999/2000"}}), 2000},
      {"unknown total", Head(206, {{"Content-Length", "1000"}, {"Content-Range", "bytes 0-999/*"}}),
       0},
      {"range without a total keeps the length",
       Head(206, {{"Content-Length", "1000"}, {"content-range", "bytes 0-999"}}), 1000},
      {"missing", Head(200, {}), 0},
      {"not a number", Head(200, {{"Content-Length", "12ab"}}), 0},
      {"too large", Head(200, {{"Content-Length", "99999999999999999999"}}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contentLength(c.head), c.want) << c.name;
  }
}

TEST(HttpAnswerTest, SinkModes) {
  struct Case {
    const char* name;
    HttpHead head;
    int64_t on_disk;
    SinkMode want;
    // Size known from an earlier answer; 0 means none is known and the total is not compared.
    int64_t expected_total = 0;
  };
  const Case cases[] = {
      {"200 replaces", Head(200, {{"Accept-Ranges", "bytes"}}), 1000, SinkMode::kReplace},
      // Saying it serves byte ranges does not place a body: appended, a 206
      // from byte 0 would splice the file's start after its first 1000 bytes.
      {"206 serving byte ranges from elsewhere starts over",
       Head(206, {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-1999/2000"}}), 1000,
       SinkMode::kStartOver},
      {"206 serving byte ranges without a range starts over",
       Head(206, {{"Accept-Ranges", "bytes"}}), 1000, SinkMode::kStartOver},
      {"206 starting at the bytes on disk appends",
       Head(206, {{"Content-Range", "bytes 1000-1999/2000"}}), 1000, SinkMode::kAppend},
      {"206 starting elsewhere starts over", Head(206, {{"Content-Range", "bytes 0-1999/2000"}}),
       1000, SinkMode::kStartOver},
      {"206 naming no range starts over", Head(206, {{"Accept-Ranges", "none"}}), 1000,
       SinkMode::kStartOver},
      {"206 of the total known appends", Head(206, {{"Content-Range", "bytes 1000-1999/2000"}}),
       1000, SinkMode::kAppend, 2000},
      // The file changed on the server since its first bytes came.
      {"206 of another total starts over", Head(206, {{"Content-Range", "bytes 1000-2999/3000"}}),
       1000, SinkMode::kStartOver, 2000},
      {"206 of an unknown total appends", Head(206, {{"Content-Range", "bytes 1000-2999/*"}}), 1000,
       SinkMode::kAppend, 2000},
      {"anything else is refused", Head(500, {}), 0, SinkMode::kRefuse},
  };
  // With 1000 bytes on disk, only a range starting at 1000 may be appended. A total of "*" does
  // not contradict the known 2000 and still appends, though ParseContentRange() refuses such a
  // text.
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseSinkMode(c.head, c.on_disk, c.expected_total), c.want) << c.name;
  }
}

// The header names the last byte, the parsed range the one after it: "1000-1999" becomes 1000 to
// 2000.
TEST(HttpAnswerTest, ContentRanges) {
  struct Case {
    const char* text;
    bool valid;
    ContentRange want;
  };
  // "0-2000/2000" is refused because byte 2000 would be the 2001st of 2000. Anything left over
  // after the total, as in "2x", spoils the whole text.
  const Case cases[] = {
      {"bytes 1000-1999/2000", true, {1000, 2000, 2000}},
      {"bytes 0-0/1", true, {0, 1, 1}},
      {"bytes 0-999/*", false, {}},
      {"bytes 0-999", false, {}},
      {"bytes 1000-999/2000", false, {}},
      {"bytes 0-2000/2000", false, {}},
      {"bytes -5/2000", false, {}},
      {"items 0-1/2", false, {}},
      {"bytes 0-1/2x", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ContentRange> range = ParseContentRange(c.text);
    ASSERT_EQ(range.has_value(), c.valid);
    // A refused text has no range to compare.
    if (!range) continue;
    EXPECT_EQ(range->begin, c.want.begin);
    EXPECT_EQ(range->end, c.want.end);
    EXPECT_EQ(range->total, c.want.total);
  }
}

// A weak ETag may stay the same although bytes differ, so it cannot vouch for joining two parts of
// a file; Last-Modified is then used. An empty validator means that neither header helped.
TEST(HttpAnswerTest, ValidatorsNameTheFilesVersion) {
  using Kind = FileValidator::Kind;
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    const char* name;
    HttpHead head;
    FileValidator want;
  };
  const Case cases[] = {
      {"strong ETag first",
       Head(200, {{"Last-Modified", date}, {"ETag", "\"v1\""}}),
       {Kind::kETag, "\"v1\""}},
      {"a weak ETag is no validator", Head(200, {{"ETag", "W/\"v1\""}}), {}},
      {"weak ETag, then Last-Modified",
       Head(200, {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}),
       {Kind::kLastModified, date}},
      {"none", Head(200, {}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidatorOf(c.head), c.want);
  }

  // Only a header that differs counts as another version. A missing header, or having no validator
  // to compare, leaves the version accepted.
  const FileValidator etag{Kind::kETag, "\"v1\""};
  EXPECT_TRUE(SameVersion(etag, Head(206, {{"ETag", "\"v1\""}})));
  EXPECT_FALSE(SameVersion(etag, Head(206, {{"ETag", "\"v2\""}})));
  EXPECT_TRUE(SameVersion(etag, Head(206, {}))) << "no header says nothing against it";
  const FileValidator modified{Kind::kLastModified, date};
  EXPECT_FALSE(SameVersion(modified, Head(206, {{"Last-Modified", "Thu, 22 Oct 2015"}})));
  EXPECT_TRUE(SameVersion({}, Head(206, {{"ETag", "\"v2\""}})));
}

// A 206 is proof in itself, even without the header. Header name and value match in any letter
// case, and silence on a 200 counts as no.
TEST(HttpAnswerTest, AnAnswerServesRangesWhenItSaysSoOrIsOne) {
  EXPECT_TRUE(ServesRanges(Head(200, {{"Accept-Ranges", "bytes"}})));
  EXPECT_TRUE(ServesRanges(Head(200, {{"accept-ranges", "Bytes"}})));
  EXPECT_TRUE(ServesRanges(Head(206, {})));
  EXPECT_FALSE(ServesRanges(Head(200, {{"Accept-Ranges", "none"}})));
  EXPECT_FALSE(ServesRanges(Head(200, {})));
}

}  // namespace
}  // namespace strandway
