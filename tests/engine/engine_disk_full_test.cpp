// Downloads into a movie folder whose file system fills up: each download
// that cannot be saved is paused saying so, the library and the engine go
// on, and once there is room again the downloads complete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DatabaseService.h"
#include "support/engine_fixture.h"
#include "support/media_http_server.h"
#include "support/private_mounts.h"

namespace strandway::testing {
namespace {

using rpc::DownloaderStatus;

class EngineDiskFullTest : public EngineFixture {
 protected:
  // The last status pushed for `uuid` that ends a download (a full disk
  // pauses it).
  std::optional<rpc::MediaItem> WaitForEnd(const std::string& uuid) {
    return WaitForItem([&](const rpc::MediaItem& item) {
      return item.meta.uuid == uuid &&
             (item.status == DownloaderStatus::FINISHED ||
              item.status == DownloaderStatus::ERRORS || item.status == DownloaderStatus::PAUSE);
    });
  }

  MediaHttpServer server_;
};

TEST_F(EngineDiskFullTest, DownloadsThatDoNotFitPauseSayingSoAndCompleteOnceThereIsRoom) {
  if (!EnterPrivateMounts()) GTEST_SKIP() << "mounting needs root: " << std::strerror(errno);
  std::filesystem::create_directories(movies_);
  TestMount disk = TestMount::Tmpfs(movies_, "4m");
  if (!disk.ok() && (errno == EPERM || errno == EACCES)) {
    GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
  }
  ASSERT_TRUE(disk.ok()) << std::strerror(errno);

  // Three files of 3 MiB downloading side by side onto 4 MiB.
  std::vector<std::string> contents;
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string path = "/clip" + std::to_string(i);
    contents.push_back(TestBytes(3 * 1024 * 1024, 40 + i));
    server_.Serve(path, {contents.back(), 2 * 1024 * 1024});
    urls.push_back(server_.Url(path));
  }
  ASSERT_TRUE(StartEngine(3));
  std::vector<rpc::MediaItem> items = AddMediaPages(urls);
  ASSERT_EQ(items.size(), urls.size()) << engine_->Stderr();

  std::map<std::string, DownloaderStatus::type> ended;  // by identifier
  std::vector<std::string> failed;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& uuid = items[i].meta.uuid;
    std::optional<rpc::MediaItem> end = WaitForEnd(uuid);
    ASSERT_TRUE(end) << engine_->Stderr();
    ended[uuid] = end->status;
    if (end->status == DownloaderStatus::FINISHED) {
      EXPECT_EQ(ReadFile(items[i].meta.path), contents[i]);
      continue;
    }
    EXPECT_EQ(end->status, DownloaderStatus::PAUSE);
    EXPECT_THAT(end->meta.extend_info["error"], ::testing::HasSubstr("No space left on device"));
    failed.push_back(uuid);
  }
  ASSERT_FALSE(failed.empty()) << "three files of 3 MiB fitted onto 4 MiB";

  // The engine serves on, with every record in the library as it was left.
  rpc::DatabaseService_query_medias_args query;
  for (const rpc::MediaItem& item : items) query.uuids.push_back(item.meta.uuid);
  const size_t pushed_before = ItemsIn(front_.Events()).size();
  ASSERT_TRUE(Send(OneWayCall("DatabaseService:query_medias", query)));
  std::map<std::string, DownloaderStatus::type> answered;
  ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    const std::vector<rpc::MediaItem> pushed = ItemsIn(events);
    for (size_t i = pushed_before; i < pushed.size(); ++i) {
      answered[pushed[i].meta.uuid] = pushed[i].status;
    }
    return answered.size() == items.size();
  })) << engine_->Stderr();
  EXPECT_EQ(answered, ended);

  // With room again, started again, they complete byte for byte.
  ASSERT_TRUE(disk.Resize("64m")) << std::strerror(errno);
  ASSERT_TRUE(Download("start_tasks", failed));
  for (size_t i = 0; i < items.size(); ++i) {
    if (ended[items[i].meta.uuid] == DownloaderStatus::FINISHED) continue;
    ASSERT_TRUE(WaitForStatus(items[i].meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_EQ(ReadFile(items[i].meta.path), contents[i]);
  }
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(), 0);
}

}  // namespace
}  // namespace strandway::testing
