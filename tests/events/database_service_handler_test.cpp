#include "events/database_service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "models/config_manager.h"
#include "models/media_database.h"
#include "support/library_fixture.h"
#include "support/refresh_request_recorder.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;
using testing::TestItem;
using testing::TestList;
using testing::TestResolvedItem;

rpc::DownloadSettings Choice(const std::string& format, int32_t max_height) {
  rpc::DownloadSettings settings;
  settings.output_format = format;
  settings.max_height = max_height;
  return settings;
}

class DatabaseServiceHandlerTest : public testing::LibraryFixture {
 protected:
  DatabaseServiceHandler handler_;
  // Made after the handler: the refreshes the engine asks for come here.
  testing::RefreshRequestRecorder refreshes_;
};

// A playlist's choice reaches every entry below it that has not begun to
// download, at any depth; an entry already resolved by its old choice is
// resolved again, and one under way or done keeps the choice its file is
// made by.
TEST_F(DatabaseServiceHandlerTest, AListsChoiceReachesTheEntriesNotDownloadedYet) {
  MediaDatabase& db = GetMediaDatabase();
  ASSERT_TRUE(
      db.AddMediaList(TestList("L"),
                      {TestResolvedItem("resolved", "http", "L"), TestItem("bare", "L"),
                       // Not resolved yet: its status is its list's.
                       TestItem("queued", "L", DownloaderStatus::DOWNLOADING),
                       TestResolvedItem("running", "http", "L", DownloaderStatus::DOWNLOADING),
                       TestResolvedItem("done", "http", "L", DownloaderStatus::FINISHED),
                       TestResolvedItem("converted", "http", "L", DownloaderStatus::CONVERTED)})
          .ok());
  ASSERT_TRUE(db.AddMediaList(TestList("S", "L"),
                              {TestResolvedItem("deep", "http", "S", DownloaderStatus::PAUSE)})
                  .ok());

  const rpc::DownloadSettings audio = Choice("Mp3", 0);
  ASSERT_TRUE(handler_.UpdateMediaDownloadSettings("L", audio).ok());
  AwaitNotifications();

  EXPECT_EQ(StoredList("L").settings, audio);
  struct Case {
    const char* uuid;
    bool changed;
  };
  const Case cases[] = {{"resolved", true}, {"bare", true},  {"queued", true},    {"deep", true},
                        {"running", false}, {"done", false}, {"converted", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    const rpc::MediaItem item = StoredItem(c.uuid);
    EXPECT_EQ(item.settings.output_format, c.changed ? "Mp3" : "");
  }
  // Not "bare": nothing was chosen for it yet, and its first resolution
  // uses the new choice.
  EXPECT_THAT(refreshes_.Asked(), ::testing::UnorderedElementsAre("resolved", "deep"));
}

TEST_F(DatabaseServiceHandlerTest, AnItemsChoiceChangesUntilItsDownloadBegins) {
  MediaDatabase& db = GetMediaDatabase();
  ASSERT_TRUE(db.AddMediaItem(TestItem("new")).ok());
  ASSERT_TRUE(
      db.AddMediaItem(TestResolvedItem("busy", "http", "", DownloaderStatus::DOWNLOADING)).ok());
  // Paused part way: what is on disk is of the first choice.
  std::filesystem::create_directories(movies());
  rpc::MediaItem paused = TestResolvedItem("paused", "http", "", DownloaderStatus::PAUSE);
  paused.meta.path = movies() + "/Paused.mp4";
  std::ofstream(paused.meta.path) << "the first bytes";
  ASSERT_TRUE(db.AddMediaItem(paused).ok());
  rpc::MediaItem waiting = TestResolvedItem("waiting", "http", "", DownloaderStatus::PAUSE);
  waiting.meta.path = movies() + "/Waiting.mp4";
  std::ofstream(waiting.meta.path) << "";
  ASSERT_TRUE(db.AddMediaItem(waiting).ok());

  const rpc::DownloadSettings capped = Choice("Mp4", 720);
  ASSERT_TRUE(handler_.UpdateMediaDownloadSettings("new", capped).ok());
  ASSERT_TRUE(handler_.UpdateMediaDownloadSettings("busy", capped).ok());
  ASSERT_TRUE(handler_.UpdateMediaDownloadSettings("paused", capped).ok());
  ASSERT_TRUE(handler_.UpdateMediaDownloadSettings("waiting", capped).ok());
  EXPECT_FALSE(handler_.UpdateMediaDownloadSettings("missing", capped).ok());
  EXPECT_FALSE(handler_.UpdateMediaDownloadSettings("", capped).ok()) << "the root";
  AwaitNotifications();

  EXPECT_EQ(StoredItem("new").settings, capped);
  EXPECT_EQ(StoredItem("busy").settings.max_height, 0);
  EXPECT_EQ(StoredItem("paused").settings.max_height, 0);
  EXPECT_EQ(StoredItem("waiting").settings, capped) << "an empty file has begun nothing";
  EXPECT_THAT(refreshes_.Asked(), ::testing::ElementsAre("waiting"));
}

// A page added by its address gets the configured default choice, so that a
// front end that names none still gets what the configuration says.
TEST_F(DatabaseServiceHandlerTest, AnAdditionByAddressGetsTheConfiguredDefaultChoice) {
  struct Case {
    rpc::Configuration config;
    rpc::DownloadSettings want;
  };
  const Case cases[] = {
      {testing::TestConfig("", 3, "Mp3", 0), Choice("Mp3", 0)},
      {testing::TestConfig("", 3, "Mp4", 480), Choice("Mp4", 480)},
      {testing::TestConfig("", 3, "", 0), Choice("Mp4", 0)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    GetConfigManager().UpdateConfiguration(c.config);
    const std::string page = "https://video.example/" + std::to_string(++n);
    ASSERT_TRUE(handler_.AddMediaByURL(page).ok());
    std::optional<rpc::MediaItem> added;
    for (const std::string& uuid : StoredList("").items) {
      rpc::MediaItem item = StoredItem(uuid);
      if (item.meta.page == page) added = item;
    }
    ASSERT_TRUE(added);
    EXPECT_EQ(added->settings, c.want);
  }
}

}  // namespace
}  // namespace strandway
