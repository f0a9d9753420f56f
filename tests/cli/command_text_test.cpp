// Texts of the commands that depend on no engine: the addresses `add` hands
// over, and the lines `watch` prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/watch_command.h"
#include "cli/web_address.h"
#include "models/base64.h"

namespace strandway::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(WebAddressTest, WebAddressesOnlyCompletedAndEncoded) {
  struct Case {
    const char* text;
    const char* address;  // empty: refused
  };
  // The scheme is put in lower case but the host keeps its letters. In "%41%zz%" the first escape
  // is complete and stays, while the other two percent signs become %25. Only the first # begins a
  // fragment, so a second one becomes %23. Bytes beyond ASCII are encoded in the path but left
  // alone in the host.
  const Case cases[] = {
      {"https://host/clip.mp4", "https://host/clip.mp4"},
      {"HTTP://Host/A.mp4", "http://Host/A.mp4"},
      {"  http://127.0.0.1:8080/a\n", "http://127.0.0.1:8080/a"},
      // Without a scheme, a text that begins with a server is an http:// address.
      {"127.0.0.1:8001/clip.mp4", "http://127.0.0.1:8001/clip.mp4"},
      {"example.org/a.mp4", "http://example.org/a.mp4"},
      {"localhost:8000/x", "http://localhost:8000/x"},
      {"www.example.org", "http://www.example.org"},
      {"nas:8080/film.mkv", "http://nas:8080/film.mkv"},
      {"[::1]:8000/x", "http://[::1]:8000/x"},
      // Blanks and what else an address cannot hold are encoded; escapes stay.
      {"http://host/my clip.mp4", "http://host/my%20clip.mp4"},
      {"host.org/a b/c?q=x y#frag#2", "http://host.org/a%20b/c?q=x%20y#frag%232"},
      {"http://host/%41%zz%", "http://host/%41%25zz%25"},
      {"http://host/\"<{|}>\"", "http://host/%22%3C%7B%7C%7D%3E%22"},
      {"http://host/caf\xC3\xA9", "http://host/caf%C3%A9"},
      {"http://h\xC3\xB4te.fr/a", "http://h\xC3\xB4te.fr/a"},
      // Other schemes and texts that name no server.
      {"file:///tmp/demo.mp4", ""},
      {"ftp://host/clip.mp4", ""},
      {"hls+https://host/x", ""},
      {"hello", ""},
      {"clip.mp4", ""},
      {"/tmp/clip.mp4", ""},
      {"host:port/x", ""},
      {"999.1.1.1.1/x", ""},
      {"://host", ""},
      {"https://", ""},
      {"http://my host/x", ""},
      {"ht tp://host", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> address = WebAddress(c.text);
    // An empty expected address has the zero byte first, which selects the refusal branch.
    if (*c.address) {
      ASSERT_TRUE(address.ok()) << address.status().message();
      EXPECT_EQ(address.value(), c.address);
    } else {
      // The value is read only if this assertion fails, which is just when there is one.
      ASSERT_FALSE(address.ok()) << address.value();
      EXPECT_THAT(address.status().message(), HasSubstr("is not a web address"));
    }
  }
}

// The two refusals differ: a text with another scheme is told which schemes are taken, one that
// names no server is quoted back.
TEST(WebAddressTest, RefusalsSayWhatIsTaken) {
  EXPECT_THAT(WebAddress("ftp://host/x").status().message(),
              HasSubstr("only http:// and https:// addresses can be downloaded"));
  EXPECT_THAT(WebAddress("hello").status().message(),
              HasSubstr("\"hello\" is not a web address: give the whole address"));
}

TEST(WatchCommandTest, OneLinePerRecordAndReport) {
  LibraryView library;
  rpc::MediaItem item;
  item.meta.uuid = "1a2b3c4d-0000-4000-8000-000000000000";
  // Titles travel as Base64 in the record, and the printed line shows them decoded.
  item.meta.title = EncodeBase64("demo");
  item.meta.path = "/media/demo.mp4";
  item.status = rpc::DownloaderStatus::DOWNLOADING;
  item.length = 2048;
  const Push items = ItemsPush{{item}};
  // The item must be in the library before the later lines are made: the progress report carries
  // only the identifier, yet its line ends with the title "demo".
  library.Apply(items);
  EXPECT_THAT(WatchLines(items, library),
              ElementsAre("item      1a2b3c4d  DOWNLOADING  demo  2.0 KiB  /media/demo.mp4"));

  rpc::MediaList root;
  root.meta.is_list = true;
  root.items = {item.meta.uuid};
  EXPECT_THAT(WatchLines(ListsPush{{root}}, library),
              ElementsAre("list      (root)    STOP         (library)  1 member"));

  ReportPush progress;
  progress.kind = ReportPush::Kind::kProgress;
  progress.uuid = item.meta.uuid;
  // A fraction, not a percentage: 0.5 is printed as 50.0%.
  progress.number = 0.5;
  EXPECT_THAT(WatchLines(progress, library), ElementsAre("progress  1a2b3c4d  50.0%  demo"));

  ReportPush error;
  error.kind = ReportPush::Kind::kError;
  error.uuid = "ffffffff-0000";
  // The line break must come out as "?", or one report would take two lines of output. The
  // identifier is cut to its first eight characters, as in the other lines.
  error.text = "broken\npipe";
  EXPECT_THAT(WatchLines(error, library), ElementsAre("error     ffffffff  broken?pipe"));

  // max_height is left at its default here, which is printed as quality=best. Setting it to 720
  // further down changes only that last field.
  rpc::Configuration config;
  config.movie_path = "/media";
  config.max_downloads = 3;
  config.output_format = "Mp4";
  EXPECT_THAT(WatchLines(ConfigPush{config}, library),
              ElementsAre("config    movie folder=/media  max downloads=3  output format=Mp4  "
                          "quality=best"));
  config.max_height = 720;
  EXPECT_THAT(WatchLines(ConfigPush{config}, library),
              ElementsAre("config    movie folder=/media  max downloads=3  output format=Mp4  "
                          "quality=720"));
  EXPECT_THAT(WatchLines(ConnectionPush{false}, library),
              ElementsAre("engine    closed a connection"));
}

}  // namespace
}  // namespace strandway::cli
