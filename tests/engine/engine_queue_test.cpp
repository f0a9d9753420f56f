// The download queue of the real engine, as a user meets it: the limit the
// configuration file names, records nobody has resolved, records that failed
// to resolve, and refreshes of records that are queued, running or done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "DatabaseService.h"
#include "DownloadService.h"
#include "models/base64.h"
#include "support/engine_fixture.h"
#include "support/media_http_server.h"
#include "support/poll.h"

namespace strandway::testing {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;

class EngineQueueTest : public EngineFixture {
 protected:
  // A resolver description of one media item at `path` of the server.
  // Adds the page; the record pushed for it, or empty.
  std::string Add(const std::string& page) {
    std::optional<rpc::MediaItem> added = AddPage(page);
    if (!added) {
      ADD_FAILURE() << "not added: " << page << "\n" << engine_->Stderr();
      return "";
    }
    return added->meta.uuid;
  }
  bool Call(const std::string& method, std::vector<std::string> uuids) {
    rpc::DownloadService_add_tasks_args args;
    args.uuids = std::move(uuids);
    return Send(OneWayCall("DownloadService:" + method, args));
  }
  bool Refresh(std::vector<std::string> uuids) {
    rpc::DatabaseService_refresh_medias_args refresh;
    refresh.uuids = std::move(uuids);
    return Send(OneWayCall("DatabaseService:refresh_medias", refresh));
  }
  // The last record pushed for `uuid` with `status`.
  std::optional<rpc::MediaItem> Pushed(const std::string& uuid, DownloaderStatus::type status,
                                       std::chrono::milliseconds bound = 30s) {
    return WaitForItem(
        [&](const rpc::MediaItem& item) { return item.meta.uuid == uuid && item.status == status; },
        bound);
  }
  std::vector<std::string> MovieFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(movies_)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  MediaHttpServer server_;
};

// The limit saved in the configuration file holds from the engine's start,
// without a front end sending it again.
TEST_F(EngineQueueTest, TheSavedDownloadLimitHoldsFromTheStart) {
  ASSERT_TRUE(StartEngine(1));
  std::vector<std::string> uuids;
  for (std::string name : {"a", "b", "c"}) {
    server_.Serve("/" + name, {TestBytes(300 * 1024, name[0]), 600 * 1024});
    uuids.push_back(Add(MediaPage(name, server_.Url("/" + name))));
  }
  ASSERT_EQ(Resolve(uuids).size(), 3u) << engine_->Stderr();
  ASSERT_TRUE(Call("add_tasks", uuids));
  for (const std::string& uuid : uuids) {
    ASSERT_TRUE(Pushed(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  }
  EXPECT_EQ(server_.MostAtOnce(), 1);
}

// Entries of a playlist that no front end refreshes, queued before a single
// item with a limit of one, are resolved by the engine itself: they
// download, and so does the item after them.
TEST_F(EngineQueueTest, RecordsNobodyResolvesAreResolvedByTheEngine) {
  ASSERT_TRUE(StartEngine(1, "resolve_grace=300"));
  std::string entries;
  for (std::string name : {"e1", "e2"}) {
    server_.Serve("/" + name, {TestBytes(64 * 1024, name[1])});
    entries += std::string(entries.empty() ? "" : ", ") + R"({"page": ")" +
               MediaPage(name, server_.Url("/" + name)) + R"("})";
  }
  const std::string list_page =
      Page(R"({"uuid": "u", "title": ")" + EncodeBase64("List") +
           R"(", "page": "https://video.example/list", "entries": [)" + entries + "]}");
  const std::string list = Add(list_page);
  ASSERT_TRUE(Refresh({list}));
  ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    for (const rpc::MediaList& pushed : ListsIn(events)) {
      if (pushed.meta.uuid == list && pushed.items.size() == 2) return true;
    }
    return false;
  })) << engine_->Stderr();
  std::vector<std::string> entry_uuids;
  for (const rpc::MediaList& pushed : ListsIn(front_.Events())) {
    if (pushed.meta.uuid == list) entry_uuids = pushed.items;
  }

  server_.Serve("/single", {TestBytes(64 * 1024, 9)});
  const std::string single = Add(MediaPage("single", server_.Url("/single")));
  ASSERT_EQ(Resolve({single}).size(), 1u);

  for (const std::string& uuid : entry_uuids) {
    std::optional<rpc::MediaItem> done = Pushed(uuid, DownloaderStatus::FINISHED);
    ASSERT_TRUE(done) << engine_->Stderr();
    const std::string name = DecodeBase64(done->meta.title).value();
    EXPECT_EQ(ReadFile(done->meta.path), TestBytes(64 * 1024, name[1])) << name;
  }
  std::optional<rpc::MediaItem> done = Pushed(single, DownloaderStatus::FINISHED);
  ASSERT_TRUE(done) << engine_->Stderr();
  EXPECT_EQ(ReadFile(done->meta.path), TestBytes(64 * 1024, 9));
  EXPECT_EQ(server_.MostAtOnce(), 1);
}

// A record whose page failed to resolve, started again, is resolved again at
// once and fails with its reason within seconds; meanwhile it holds the one
// place, and then the next download takes it.
TEST_F(EngineQueueTest, AFailedRecordStartedAgainFailsAgainWithItsReason) {
  ASSERT_TRUE(StartEngine(1));
  const std::string failing = Add("http://resolver.test/fail");
  ASSERT_TRUE(Refresh({failing}));
  ASSERT_TRUE(Pushed(failing, DownloaderStatus::ERRORS)) << engine_->Stderr();
  const size_t pushes_before = ItemsIn(front_.Events()).size();

  server_.Serve("/next", {TestBytes(64 * 1024, 3)});
  const std::string next = Add(MediaPage("next", server_.Url("/next")));
  ASSERT_EQ(Resolve({next}).size(), 1u);
  ASSERT_TRUE(Pushed(next, DownloaderStatus::FINISHED)) << engine_->Stderr();
  server_.Serve("/later", {TestBytes(64 * 1024, 4), 128 * 1024});
  const std::string later = Add(MediaPage("later", server_.Url("/later")));
  ASSERT_TRUE(Call("pause_tasks", {later}));
  ASSERT_EQ(Resolve({later}).size(), 1u);

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(Call("start_tasks", {failing}));
  ASSERT_TRUE(Call("add_tasks", {later}));
  ASSERT_TRUE(front_.WaitFor(
      [&](const FrontEndEvents& events) {
        std::vector<rpc::MediaItem> items = ItemsIn(events);
        return std::any_of(items.begin() + static_cast<std::ptrdiff_t>(pushes_before), items.end(),
                           [&](const rpc::MediaItem& item) {
                             return item.meta.uuid == failing &&
                                    item.status == DownloaderStatus::ERRORS;
                           });
      },
      15s))
      << engine_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  std::optional<rpc::MediaItem> failed = Pushed(failing, DownloaderStatus::ERRORS);
  EXPECT_EQ(failed->meta.extend_info["error"], "video parse failed!");
  ASSERT_TRUE(Pushed(later, DownloaderStatus::FINISHED)) << engine_->Stderr();
  EXPECT_EQ(server_.MostAtOnce(), 1);
}

// A refresh keeps what a record has on disk and its place in the queue:
// pages added in a row and resolved in one batch all download; a finished
// item stays finished with its file; a running download goes on into the
// same file.
TEST_F(EngineQueueTest, RefreshKeepsFilesAndTheQueue) {
  ASSERT_TRUE(StartEngine(3));
  std::vector<std::string> uuids;
  for (std::string name : {"a", "b", "c"}) {
    server_.Serve("/" + name, {TestBytes(128 * 1024, name[0])});
    uuids.push_back(Add(MediaPage(name, server_.Url("/" + name))));
  }
  std::vector<rpc::MediaItem> resolved = Resolve(uuids);
  ASSERT_EQ(resolved.size(), 3u) << engine_->Stderr();
  for (const rpc::MediaItem& item : resolved) {
    ASSERT_TRUE(Pushed(item.meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  }

  // A finished item refreshed: still finished, same file, nothing new.
  const std::vector<std::string> files = MovieFiles();
  const size_t pushes_before = ItemsIn(front_.Events()).size();
  ASSERT_TRUE(Refresh({uuids[0]}));
  ASSERT_TRUE(engine_->WaitForStderr("Refresh item: " + uuids[0]));
  ASSERT_TRUE(front_.WaitFor(
      [&](const FrontEndEvents& events) { return ItemsIn(events).size() > pushes_before; }));
  rpc::MediaItem refreshed = ItemsIn(front_.Events()).back();
  EXPECT_EQ(refreshed.meta.uuid, uuids[0]);
  EXPECT_EQ(refreshed.status, DownloaderStatus::FINISHED) << engine_->Stderr();
  EXPECT_EQ(refreshed.meta.path, resolved[0].meta.path);
  EXPECT_EQ(ReadFile(resolved[0].meta.path), TestBytes(128 * 1024, 'a'));
  EXPECT_EQ(MovieFiles(), files);

  // A running download refreshed: it goes on into its file.
  const std::string content = TestBytes(1024 * 1024, 7);
  server_.Serve("/slow", {content, 256 * 1024});
  const std::string slow = Add(MediaPage("slow", server_.Url("/slow")));
  std::vector<rpc::MediaItem> slow_item = Resolve({slow});
  ASSERT_EQ(slow_item.size(), 1u);
  ASSERT_TRUE(server_.WaitForRequests("/slow", 1));
  ASSERT_TRUE(Refresh({slow}));
  ASSERT_TRUE(engine_->WaitForStderr("Refresh item: " + slow));
  server_.SetSpeed("/slow", 0);
  std::optional<rpc::MediaItem> done = Pushed(slow, DownloaderStatus::FINISHED);
  ASSERT_TRUE(done) << engine_->Stderr();
  EXPECT_EQ(done->meta.path, slow_item[0].meta.path);
  EXPECT_EQ(ReadFile(done->meta.path), content);
  EXPECT_EQ(MovieFiles().size(), files.size() + 1) << "no second file";
}

}  // namespace
}  // namespace strandway::testing
