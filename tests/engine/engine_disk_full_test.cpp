// Downloads into a movie folder whose file system is too small: one whose
// length does not fit fails before it writes a byte; one that fills the disk
// all the same fails saying so and keeps its bytes, the library and the
// engine go on, and once there is room again the downloads complete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DatabaseService.h"
#include "models/media_database.h"
#include "models/unfinished_file.h"
#include "support/engine_fixture.h"
#include "support/media_http_server.h"
#include "support/private_mounts.h"

namespace strandway::testing {
namespace {

using rpc::DownloaderStatus;

class EngineDiskFullTest : public EngineFixture {
 protected:
  // The last status pushed for `uuid` that ends a download.
  std::optional<rpc::MediaItem> WaitForEnd(const std::string& uuid) {
    return WaitForItem([&](const rpc::MediaItem& item) {
      return item.meta.uuid == uuid &&
             (item.status == DownloaderStatus::FINISHED ||
              item.status == DownloaderStatus::ERRORS || item.status == DownloaderStatus::PAUSE);
    });
  }

  MediaHttpServer server_;
};

// The room is looked at before the first byte: a length that does not fit
// fails at once, whether it would be fetched in one piece or in parts, and
// nothing is written.
TEST_F(EngineDiskFullTest, AKnownLengthThatDoesNotFitFailsAtOnceWritingNothing) {
  std::string skip;
  std::optional<TestMount> disk = PrivateTmpfs(movies_, "4m", skip);
  if (!disk) GTEST_SKIP() << skip;
  ASSERT_TRUE(disk->ok()) << std::strerror(errno);
  struct Case {
    const char* path;
    size_t size;
    const char* needs;
  };
  // 8 MiB goes in one piece, 32 MiB in parts; both slowly enough that
  // filling the disk would take seconds.
  const std::vector<Case> cases = {{"/single", 8 * 1024 * 1024, "8.0 MiB"},
                                   {"/parted", 32 * 1024 * 1024, "32.0 MiB"}};
  std::vector<std::string> urls;
  for (const Case& c : cases) {
    server_.Serve(c.path, {TestBytes(c.size, 9), 1024 * 1024});
    urls.push_back(server_.Url(c.path));
  }
  ASSERT_TRUE(StartEngine(1));
  std::vector<rpc::MediaItem> items = AddMediaPages(urls);
  ASSERT_EQ(items.size(), urls.size()) << engine_->Stderr();
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    std::optional<rpc::MediaItem> end = WaitForEnd(items[i].meta.uuid);
    ASSERT_TRUE(end) << engine_->Stderr();
    const std::vector<MediaHttpServer::Request> asked = server_.Requests(cases[i].path);
    ASSERT_FALSE(asked.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked.front().at, std::chrono::seconds(1));
    EXPECT_EQ(end->status, DownloaderStatus::ERRORS);
    const std::string reason = end->meta.extend_info["error"];
    EXPECT_THAT(reason, ::testing::StartsWith("This download needs " + std::string(cases[i].needs) +
                                              " more; "));
    EXPECT_THAT(reason, ::testing::EndsWith(" are free on " + movies_ +
                                            ". Free some space, then start it again."));
    // The reserved empty file may stay.
    for (const std::string& file : {items[i].meta.path, items[i].meta.path + ".part"}) {
      std::error_code missing;
      const uintmax_t size = std::filesystem::file_size(file, missing);
      EXPECT_TRUE(missing || size == 0) << file << " holds " << size << " bytes";
    }
    EXPECT_FALSE(std::filesystem::exists(items[i].meta.path + ".part-map"));
  }
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(), 0);
}

// Lengths not known beforehand (sent in chunks): the downloads fill the disk.
TEST_F(EngineDiskFullTest,
       DownloadsThatFillTheDiskFailKeepingTheirBytesAndCompleteOnceThereIsRoom) {
  std::string skip;
  std::optional<TestMount> disk = PrivateTmpfs(movies_, "4m", skip);
  if (!disk) GTEST_SKIP() << skip;
  ASSERT_TRUE(disk->ok()) << std::strerror(errno);

  // Three files of 3 MiB downloading side by side onto 4 MiB.
  std::vector<std::string> contents;
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string path = "/clip" + std::to_string(i);
    contents.push_back(TestBytes(3 * 1024 * 1024, 40 + i));
    MediaHttpServer::File file(contents.back(), 2 * 1024 * 1024);
    file.sized = false;
    server_.Serve(path, file);
    urls.push_back(server_.Url(path));
  }
  ASSERT_TRUE(StartEngine(3));
  std::vector<rpc::MediaItem> items = AddMediaPages(urls);
  ASSERT_EQ(items.size(), urls.size()) << engine_->Stderr();

  std::map<std::string, DownloaderStatus::type> ended;  // by identifier
  std::map<std::string, uintmax_t> kept;                // by identifier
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
    EXPECT_EQ(end->status, DownloaderStatus::ERRORS);
    // The bytes so far stay in the unfinished file, which the reason names.
    const std::string unfinished = UnfinishedPath(items[i].meta.path);
    EXPECT_EQ(end->meta.extend_info["error"], "The download cannot be saved to " + unfinished +
                                                  ": No space left on device" + kDiskFullAdvice);
    EXPECT_FALSE(std::filesystem::exists(items[i].meta.path));
    std::error_code ignored;
    kept[uuid] = std::filesystem::file_size(unfinished, ignored);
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

  // With room again, started again, they complete byte for byte, going on
  // from the bytes they kept.
  ASSERT_TRUE(disk->Resize("64m")) << std::strerror(errno);
  ASSERT_TRUE(Download("start_tasks", failed));
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& uuid = items[i].meta.uuid;
    if (ended[uuid] == DownloaderStatus::FINISHED) continue;
    ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_EQ(ReadFile(items[i].meta.path), contents[i]);
    if (kept[uuid] == 0) continue;
    const std::vector<std::string> ranges = server_.RangesAsked("/clip" + std::to_string(i));
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(kept[uuid]) + "-");
  }
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(), 0);
}

// One download at a time onto a disk that takes one file and a bit, their
// lengths not known beforehand: the download that fills it fails saying so,
// the next one is not started to fail in its turn, and once there is room
// all complete.
TEST_F(EngineDiskFullTest, AFullDiskHoldsTheQueuedDownloadsIntoItUntilThereIsRoom) {
  std::string skip;
  std::optional<TestMount> disk = PrivateTmpfs(movies_, "4m", skip);
  if (!disk) GTEST_SKIP() << skip;
  ASSERT_TRUE(disk->ok()) << std::strerror(errno);
  std::vector<std::string> contents;
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string path = "/file" + std::to_string(i);
    contents.push_back(TestBytes(3 * 1024 * 1024, 70 + i));
    MediaHttpServer::File file(contents.back());
    file.sized = false;
    server_.Serve(path, file);
    urls.push_back(server_.Url(path));
  }
  ASSERT_TRUE(StartEngine(1));
  std::vector<rpc::MediaItem> items = AddMediaPages(urls);
  ASSERT_EQ(items.size(), urls.size()) << engine_->Stderr();

  std::optional<rpc::MediaItem> filled = WaitForItem(
      [&](const rpc::MediaItem& item) { return item.status == DownloaderStatus::ERRORS; });
  ASSERT_TRUE(filled) << engine_->Stderr();
  EXPECT_THAT(filled->meta.extend_info["error"], ::testing::HasSubstr("No space left on device"));
  // The queue would start the next download at once, to fail in its turn.
  // Pushes arrive in order: the downloads not seen downloading before the
  // failure was pushed are held, and from then on none may begin.
  const FrontEndEvents events_now = front_.Events();
  size_t failure_at = events_now.size();
  for (size_t i = 0; i < events_now.size() && failure_at == events_now.size(); ++i) {
    for (const rpc::MediaItem& item : ItemsIn({events_now[i]})) {
      if (item.meta.uuid == filled->meta.uuid && item.status == DownloaderStatus::ERRORS) {
        failure_at = i;
      }
    }
  }
  ASSERT_LT(failure_at, events_now.size());
  const FrontEndEvents before(events_now.begin(),
                              events_now.begin() + static_cast<std::ptrdiff_t>(failure_at));
  const std::vector<rpc::MediaItem> pushed = ItemsIn(before);
  std::vector<std::string> held;
  for (const rpc::MediaItem& item : items) {
    const bool began = std::any_of(pushed.begin(), pushed.end(), [&](const rpc::MediaItem& p) {
      return p.meta.uuid == item.meta.uuid && p.status == DownloaderStatus::DOWNLOADING;
    });
    if (item.meta.uuid != filled->meta.uuid && !began) held.push_back(item.meta.uuid);
  }
  ASSERT_FALSE(held.empty());
  EXPECT_FALSE(front_.WaitFor(
      [&](const FrontEndEvents& events) {
        const FrontEndEvents later(
            events.begin() + static_cast<std::ptrdiff_t>(std::min(failure_at + 1, events.size())),
            events.end());
        for (const rpc::MediaItem& item : ItemsIn(later)) {
          if (std::find(held.begin(), held.end(), item.meta.uuid) != held.end() &&
              (item.status == DownloaderStatus::DOWNLOADING ||
               item.status == DownloaderStatus::ERRORS || item.status == DownloaderStatus::PAUSE)) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(1)))
      << "a download was started onto the full disk";

  ASSERT_TRUE(disk->Resize("64m")) << std::strerror(errno);
  ASSERT_TRUE(Download("start_tasks", {filled->meta.uuid}));
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(WaitForStatus(items[i].meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_EQ(ReadFile(items[i].meta.path), contents[i]);
  }
}

// The library on a file system that fills up: an addition that cannot be
// saved reaches the front end as ERRORS saying why, the library is written
// again by itself once there is room, and a start after a kill opens it with
// every record it had taken.
TEST_F(EngineDiskFullTest, ALibraryOnAFullDiskSaysWhyAndIsWrittenAgainOnceThereIsRoom) {
  std::string skip;
  std::optional<TestMount> disk = PrivateTmpfs(work_, "2m", skip);
  if (!disk) GTEST_SKIP() << skip;
  ASSERT_TRUE(disk->ok()) << std::strerror(errno);
  ASSERT_TRUE(StartEngine(3));
  auto add = [&](const std::string& name) {
    rpc::DatabaseService_add_media_by_url_args args;
    args.url = "http://127.0.0.1:9/" + name;
    EXPECT_TRUE(Send(OneWayCall("DatabaseService:add_media_by_url", args)));
    return WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == args.url; },
                       std::chrono::seconds(10));
  };
  std::vector<std::string> kept;
  for (const char* name : {"one", "two", "three"}) {
    std::optional<rpc::MediaItem> added = add(name);
    ASSERT_TRUE(added) << engine_->Stderr();
    EXPECT_NE(added->status, DownloaderStatus::ERRORS);
    kept.push_back(added->meta.uuid);
  }

  // Whatever room is left is taken.
  const std::string filler = work_ + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  // The last page the log holds may still take a small record or two.
  std::optional<rpc::MediaItem> refused;
  for (int i = 0; i < 50 && !refused; ++i) {
    std::optional<rpc::MediaItem> added = add("while-full-" + std::to_string(i));
    ASSERT_TRUE(added) << "the addition was not shown: " << engine_->Stderr();
    if (added->status == DownloaderStatus::ERRORS) {
      refused = added;
    } else {
      kept.push_back(added->meta.uuid);
    }
  }
  ASSERT_TRUE(refused) << "the library took every addition on a full disk";
  EXPECT_EQ(refused->meta.extend_info["error"], kLibraryFullText);

  // A call that fails ends its connection, as every failed call does.
  connection_ = std::make_unique<RawConnection>(kEnginePort);

  std::filesystem::remove(filler);
  ASSERT_TRUE(engine_->WaitForStderr("The library can be written again", std::chrono::seconds(10)))
      << engine_->Stderr();
  std::optional<rpc::MediaItem> later = add("later");
  ASSERT_TRUE(later) << engine_->Stderr();
  EXPECT_NE(later->status, DownloaderStatus::ERRORS);
  kept.push_back(later->meta.uuid);

  engine_->Signal(SIGKILL);
  ASSERT_TRUE(engine_->WaitForExit().has_value());
  ASSERT_TRUE(StartEngine(3));
  rpc::DatabaseService_query_medias_args query;
  query.uuids = kept;
  query.uuids.push_back(refused->meta.uuid);
  const size_t pushed_before = ItemsIn(front_.Events()).size();
  ASSERT_TRUE(Send(OneWayCall("DatabaseService:query_medias", query)));
  std::set<std::string> answered;
  EXPECT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    const std::vector<rpc::MediaItem> pushed = ItemsIn(events);
    for (size_t i = pushed_before; i < pushed.size(); ++i) answered.insert(pushed[i].meta.uuid);
    return std::all_of(kept.begin(), kept.end(),
                       [&](const std::string& uuid) { return answered.count(uuid) > 0; });
  })) << engine_->Stderr();
  EXPECT_EQ(answered.count(refused->meta.uuid), 0u);
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(), 0);
}

}  // namespace
}  // namespace strandway::testing
