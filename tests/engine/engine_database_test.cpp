// The library service as front ends use it: pages are added, resolved by the
// resolver beside the engine, queried, changed and removed over RPC, and the
// engine pushes every change to the registered front end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "DatabaseService.h"
#include "models/base64.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// A one-way call of DatabaseService `method` with its generated argument
// record.
template <class Args>
std::string DatabaseCall(const std::string& method, const Args& args) {
  return MessageBytes("DatabaseService:" + method, T_ONEWAY, 1,
                      [&args](apache::thrift::protocol::TProtocol& out) { args.write(&out); });
}

class EngineDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(work_);
    std::ofstream(work_ + "/strandway_config.json")
        << R"({"movie_path": ")" << movies_ << R"(", "max_downloads": 3})";
    engine_ = std::make_unique<EngineProcess>(work_, InstallEngineWithResolver(bin_));
    ASSERT_TRUE(engine_->WaitUntilServing());
    connection_ = std::make_unique<RawConnection>(kEnginePort);
    ASSERT_TRUE(front_.listening());
    ASSERT_TRUE(Send(MessageBytes("ControlService:regist_client", T_ONEWAY, 1,
                                  StringArgument(front_.address()))));
    // Calls of one connection are served in order: the configuration pushed
    // for this query shows that the registration is complete.
    ASSERT_TRUE(Send(MessageBytes("ConfigService:query_config", T_ONEWAY, 1)));
    ASSERT_TRUE(front_.WaitForCalls("media_config_info", 1)) << engine_->Stderr();
  }

  bool Send(const std::string& bytes) { return connection_->Send(bytes); }

  // Writes a resolver description and returns a page address that makes the
  // resolver print it.
  std::string Page(const std::string& json) {
    std::string path = dir_.path() + "/page" + std::to_string(++pages_) + ".json";
    std::ofstream(path) << json;
    return "http://resolver.test/print?" + path;
  }

  std::vector<rpc::MediaItem> PushedItems() { return ItemsIn(front_.Events()); }
  std::vector<rpc::MediaList> PushedLists() { return ListsIn(front_.Events()); }
  // Waits until an item pushed satisfies `match`, and returns the last such.
  std::optional<rpc::MediaItem> WaitForItem(
      const std::function<bool(const rpc::MediaItem&)>& match) {
    return WaitForPushedItem(front_, match);
  }

  ScratchDir dir_;
  const std::string bin_ = dir_.path() + "/bin";
  const std::string work_ = dir_.path() + "/work";
  const std::string movies_ = dir_.path() + "/movies";
  RecordingFrontEnd front_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<RawConnection> connection_;
  int pages_ = 0;
};

TEST_F(EngineDatabaseTest, AddedPageIsResolvedOnRefresh) {
  const std::string page = Page(R"({"uuid": "u", "title": ")" + EncodeBase64("Clip") +
                                R"(", "page": "https://video.example/1",
      "thumbnail": "https://img.example/1.jpg", "formats": [],
      "best-format": {"extension": ".mp4", "urls": ["https://cdn.example/1", "https://cdn.example/2"]}})");
  rpc::DatabaseService_add_media_by_url_args add;
  add.url = page;
  ASSERT_TRUE(Send(DatabaseCall("add_media_by_url", add)));
  std::optional<rpc::MediaItem> bare =
      WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == page; });
  ASSERT_TRUE(bare) << engine_->Stderr();
  EXPECT_TRUE(bare->chunks.empty());
  EXPECT_TRUE(bare->meta.path.empty());

  rpc::DatabaseService_refresh_medias_args refresh;
  refresh.uuids = {bare->meta.uuid};
  ASSERT_TRUE(Send(DatabaseCall("refresh_medias", refresh)));
  std::optional<rpc::MediaItem> resolved = WaitForItem([&](const rpc::MediaItem& item) {
    return item.meta.uuid == bare->meta.uuid && !item.chunks.empty();
  });
  ASSERT_TRUE(resolved) << engine_->Stderr();
  EXPECT_EQ(resolved->meta.path, movies_ + "/Clip.mp4");
  EXPECT_EQ(resolved->meta.thumb_path, movies_ + "/thumbnails/" + bare->meta.uuid + ".jpg");
  EXPECT_EQ(resolved->chunks.size(), 2u);
  EXPECT_EQ(resolved->meta.page, "https://video.example/1");
  EXPECT_TRUE(std::filesystem::exists(movies_ + "/Clip.mp4.part"));
  EXPECT_TRUE(engine_->WaitForStderr("Refresh item: " + bare->meta.uuid));
}

// A caller's identifier and extension that climb out of the movie folder
// name nothing outside it: the record gets a key of its own and a file made
// for it inside, and the file they point at stays as it was.
TEST_F(EngineDatabaseTest, CallersIdentifiersAndExtensionsStayInTheMovieFolder) {
  const std::string victim = dir_.path() + "/home/u/.bashrc";
  std::filesystem::create_directories(dir_.path() + "/home/u");
  std::ofstream(victim) << "export PATH=/usr/bin  # the user's";
  struct Case {
    std::string uuid;
    std::string extension;
    bool keeps_uuid;
  };
  const Case cases[] = {
      {"../home/u/.bashrc", "", false},
      {"3c1d7a52-8e4f-4b6a-9d2c-5e7f8a9b0c1d", "/../../home/u/.bashrc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid + c.extension);
    std::set<std::string> seen;
    for (const rpc::MediaItem& item : PushedItems()) seen.insert(item.meta.uuid);
    rpc::DatabaseService_add_media_by_data_args add;
    add.data = R"({"uuid": ")" + c.uuid + R"(", "title": "not base64", "page": "https://p.example/",
        "formats": [], "best-format": {"extension": ")" +
               c.extension + R"(", "url": "http://127.0.0.1:1/v", "length": "1"}})";
    ASSERT_TRUE(Send(DatabaseCall("add_media_by_data", add)));
    std::optional<rpc::MediaItem> stored = WaitForItem([&](const rpc::MediaItem& item) {
      return seen.count(item.meta.uuid) == 0 && !item.meta.path.empty();
    });
    ASSERT_TRUE(stored) << engine_->Stderr();
    EXPECT_EQ(stored->meta.uuid == c.uuid, c.keeps_uuid);
    EXPECT_EQ(stored->meta.uuid.size(), 36u);
    EXPECT_EQ(stored->meta.path.rfind(movies_ + "/", 0), 0u) << stored->meta.path;
    EXPECT_EQ(stored->meta.path.find(".."), stored->meta.path.find("...")) << stored->meta.path;
    EXPECT_TRUE(std::filesystem::is_regular_file(stored->meta.path + ".part"));
  }
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "export PATH=/usr/bin  # the user's");
  // Nothing but the victim beside it.
  size_t beside = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir_.path() + "/home/u")) {
    ++beside;
  }
  EXPECT_EQ(beside, 1u);
}

TEST_F(EngineDatabaseTest, PlaylistByDataArrivesAsPlaceholderThenInFull) {
  rpc::DatabaseService_add_media_by_data_args add;
  add.data = R"({"uuid": "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d", "title": ")" +
             EncodeBase64("Music") +
             R"(", "page": "https://video.example/list",
      "entries": [{"page": "https://video.example/a"}, {"page": "https://video.example/b"}]})";
  ASSERT_TRUE(Send(DatabaseCall("add_media_by_data", add)));
  // The download queue takes up the placeholder too, so its status changes
  // may be pushed before the full list.
  auto is_full = [](const rpc::MediaList& list) { return !list.items.empty(); };
  ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    std::vector<rpc::MediaList> lists = ListsIn(events);
    return std::any_of(lists.begin(), lists.end(), is_full);
  })) << engine_->Stderr();
  std::vector<rpc::MediaList> lists = PushedLists();
  EXPECT_EQ(lists[0].meta.uuid, "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_TRUE(lists[0].items.empty()) << "the placeholder comes first";
  const rpc::MediaList full = *std::find_if(lists.begin(), lists.end(), is_full);
  EXPECT_EQ(full.meta.uuid, "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d");
  ASSERT_EQ(full.items.size(), 2u);
  EXPECT_EQ(full.meta.path, movies_ + "/Music");
  EXPECT_EQ(full.settings.output_format, "Mp4");
  // The engine resolves the queued entries, which this resolver fails. Until
  // that failure is stored, it may overwrite a status set below before that
  // status is written and pushed.
  for (const std::string& uuid : full.items) {
    ASSERT_TRUE(WaitForItem([&](const rpc::MediaItem& item) {
      return item.meta.uuid == uuid && item.status == rpc::DownloaderStatus::ERRORS;
    })) << engine_->Stderr();
  }

  // Query: the unknown identifier in the middle is left out.
  rpc::DatabaseService_query_medias_args query;
  query.uuids = {full.items[0], "unknown", "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d"};
  const size_t items_before = PushedItems().size();
  const size_t lists_before = PushedLists().size();
  ASSERT_TRUE(Send(DatabaseCall("query_medias", query)));
  // The entries, queued for download with their list, may be pushed for
  // their status meanwhile: the answer is found by identifier.
  rpc::MediaItem entry;
  ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    std::vector<rpc::MediaItem> items = ItemsIn(events);
    std::vector<rpc::MediaList> lists = ListsIn(events);
    auto item = std::find_if(items.begin() + items_before, items.end(),
                             [&](const rpc::MediaItem& i) { return i.meta.uuid == full.items[0]; });
    if (item != items.end()) entry = *item;
    return item != items.end() &&
           std::any_of(lists.begin() + lists_before, lists.end(), [](const rpc::MediaList& l) {
             return l.meta.uuid == "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d";
           });
  }));
  EXPECT_EQ(entry.meta.parent, "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(entry.settings.output_format, "Mp4");

  // Status changes reach the front end, and so does a list's choice, which
  // its entries take.
  rpc::DatabaseService_update_status_args status;
  status.uuid = entry.meta.uuid;
  status.status = rpc::DownloaderStatus::PAUSE;
  ASSERT_TRUE(Send(DatabaseCall("update_status", status)));
  EXPECT_TRUE(WaitForItem([&](const rpc::MediaItem& item) {
    return item.meta.uuid == entry.meta.uuid && item.status == rpc::DownloaderStatus::PAUSE;
  }));

  rpc::DatabaseService_update_media_download_settings_args settings;
  settings.uuid = "9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  settings.settings.output_format = "Mp3";
  ASSERT_TRUE(Send(DatabaseCall("update_media_download_settings", settings)));
  EXPECT_TRUE(WaitForItem([&](const rpc::MediaItem& item) {
    return item.meta.uuid == entry.meta.uuid && item.settings.output_format == "Mp3";
  })) << engine_->Stderr();

  rpc::DatabaseService_remove_medias_args remove;
  remove.uuids = {"9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d"};
  ASSERT_TRUE(Send(DatabaseCall("remove_medias", remove)));
  EXPECT_TRUE(engine_->WaitForStderr(
      "RemoveMedia() called with id:  [9b2e3c4d-5f60-4a7b-8c9d-0e1f2a3b4c5d]"))
      << engine_->Stderr();
}

}  // namespace
}  // namespace strandway::testing
