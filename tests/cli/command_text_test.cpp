// Texts of the commands that depend on no engine: which addresses `add`
// takes, and the lines `watch` prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/add_command.h"
#include "cli/watch_command.h"
#include "models/base64.h"

namespace strandway::cli {
namespace {

using ::testing::ElementsAre;

TEST(AddCommandTest, TakesWebAddressesOnly) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"https://host/clip.mp4", true},
      {"http://127.0.0.1:8080/a", true},
      {"hls+https://host/x", true},
      {"host/clip.mp4", false},
      {"clip.mp4", false},
      {"://host", false},
      {"https://", false},
      {"-x://host", false},
      {"ht tp://host", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeAddress(c.text), c.taken) << c.text;
}

TEST(WatchCommandTest, OneLinePerRecordAndReport) {
  LibraryView library;
  rpc::MediaItem item;
  item.meta.uuid = "1a2b3c4d-0000-4000-8000-000000000000";
  item.meta.title = EncodeBase64("demo");
  item.meta.path = "/media/demo.mp4";
  item.status = rpc::DownloaderStatus::DOWNLOADING;
  item.length = 2048;
  const Push items = ItemsPush{{item}};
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
  progress.number = 0.5;
  EXPECT_THAT(WatchLines(progress, library), ElementsAre("progress  1a2b3c4d  50.0%  demo"));

  ReportPush error;
  error.kind = ReportPush::Kind::kError;
  error.uuid = "ffffffff-0000";
  error.text = "broken\npipe";
  EXPECT_THAT(WatchLines(error, library), ElementsAre("error     ffffffff  broken?pipe"));

  rpc::Configuration config;
  config.movie_path = "/media";
  config.max_downloads = 3;
  config.output_format = "Mp4";
  EXPECT_THAT(WatchLines(ConfigPush{config}, library),
              ElementsAre("config    movie folder=/media  max downloads=3  output format=Mp4"));
  EXPECT_THAT(WatchLines(ConnectionPush{false}, library),
              ElementsAre("engine    closed a connection"));
}

}  // namespace
}  // namespace strandway::cli
