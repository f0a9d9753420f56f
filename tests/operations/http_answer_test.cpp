#include "operations/streamer/http_answer.h"

#include <gtest/gtest.h>

namespace strandway {
namespace {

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
    int64_t want;
  };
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
  };
  const Case cases[] = {
      {"200 replaces", Head(200, {{"Accept-Ranges", "bytes"}}), 1000, SinkMode::kReplace},
      {"206 serving byte ranges appends", Head(206, {{"Accept-Ranges", "bytes"}}), 1000,
       SinkMode::kAppend},
      {"206 starting at the bytes on disk appends",
       Head(206, {{"Content-Range", "bytes 1000-1999/2000"}}), 1000, SinkMode::kAppend},
      {"206 starting elsewhere starts over", Head(206, {{"Content-Range", "bytes 0-1999/2000"}}),
       1000, SinkMode::kStartOver},
      {"206 naming no range starts over", Head(206, {{"Accept-Ranges", "none"}}), 1000,
       SinkMode::kStartOver},
      {"anything else is refused", Head(500, {}), 0, SinkMode::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseSinkMode(c.head, c.on_disk), c.want) << c.name;
  }
}

}  // namespace
}  // namespace strandway
