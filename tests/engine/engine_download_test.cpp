// Downloads from end to end: pages handed over by a front end are resolved by
// the resolver beside the engine and downloaded from a real HTTP server on
// the loopback interface, while a registered front end records the pushes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ControlService.h"
#include "DatabaseService.h"
#include "DownloadService.h"
#include "models/base64.h"
#include "operations/streamer/part_map.h"
#include "operations/streamer/parted_download.h"
#include "operations/streamer/report_client.h"
#include "support/download_ranges.h"
#include "support/engine_fixture.h"
#include "support/media_http_server.h"
#include "support/poll.h"
#include "support/tree_snapshot.h"
#include "support/unanswering_address.h"

namespace strandway::testing {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Le;
using ::testing::Not;
using ::testing::StartsWith;

size_t SizeOf(const std::string& path) {
  std::error_code ignored;
  auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  return PollUntil(done, bound);
}

class EngineDownloadTest : public EngineFixture {
 protected:
  // A page whose resolver description points at `url`.
  // Adds and resolves one page per path of the server, or per address;
  // returns the resolved records. Added pages are queued for download at
  // once; `paused` pauses them before they are resolved.
  std::vector<rpc::MediaItem> AddResolved(const std::vector<std::string>& paths,
                                          bool paused = false) {
    std::vector<std::string> uuids;
    for (const std::string& path : paths) {
      const bool address = path.rfind("http", 0) == 0;
      std::optional<rpc::MediaItem> added =
          AddPage(MediaPage(path.substr(path.rfind('/') + 1), address ? path : server_.Url(path)));
      if (!added) {
        ADD_FAILURE() << "not added: " << path << "\n" << engine_->Stderr();
        return {};
      }
      uuids.push_back(added->meta.uuid);
    }
    if (paused) {
      EXPECT_TRUE(Download("pause_tasks", uuids));
      for (const std::string& uuid : uuids)
        EXPECT_TRUE(WaitForStatus(uuid, DownloaderStatus::PAUSE));
    }
    std::vector<rpc::MediaItem> resolved = Resolve(uuids);
    EXPECT_EQ(resolved.size(), paths.size()) << engine_->Stderr();
    return resolved;
  }

  bool Download(const std::string& method, std::vector<std::string> uuids) {
    rpc::DownloadService_add_tasks_args args;
    args.uuids = std::move(uuids);
    return Send(OneWayCall("DownloadService:" + method, args));
  }

  MediaHttpServer server_;
};

TEST_F(EngineDownloadTest, APageDownloadsToItsPathWithReportsOnTheWay) {
  ASSERT_TRUE(StartEngine());
  const std::string content = TestBytes(2 * 1024 * 1024 + 100, 1);
  server_.Serve("/clip", {content, 1024 * 1024});
  std::vector<rpc::MediaItem> items = AddResolved({"/clip"});
  ASSERT_EQ(items.size(), 1u);
  const std::string uuid = items[0].meta.uuid;
  const auto began = std::chrono::steady_clock::now();

  ASSERT_TRUE(Download("add_tasks", {uuid}));
  ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  EXPECT_EQ(ReadFile(items[0].meta.path), content);
  std::vector<DownloaderStatus::type> statuses = PushedStatuses(uuid);
  auto downloading = std::find(statuses.begin(), statuses.end(), DownloaderStatus::DOWNLOADING);
  ASSERT_NE(downloading, statuses.end());
  EXPECT_EQ(statuses.back(), DownloaderStatus::FINISHED);
  std::optional<rpc::MediaItem> saved = WaitForItem([&](const rpc::MediaItem& item) {
    return item.meta.uuid == uuid && item.status == DownloaderStatus::FINISHED;
  });
  EXPECT_EQ(saved->length, static_cast<int64_t>(content.size()));

  // Reports forwarded to the front end.
  ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    return std::any_of(events.begin(), events.end(), [&](const FrontEndEvent& e) {
      return e.method == "report_status" &&
             std::get_if<DownloaderStatus::type>(&e.value) != nullptr &&
             std::get<DownloaderStatus::type>(e.value) == DownloaderStatus::FINISHED;
    });
  }));
  FrontEndEvents progress = front_.Calls("report_progress");
  ASSERT_FALSE(progress.empty());
  for (const FrontEndEvent& call : progress) {
    EXPECT_EQ(call.uuid, uuid);
    EXPECT_GT(std::get<double>(call.value), 0.0);
    EXPECT_LE(std::get<double>(call.value), 1.0);
  }
  const size_t bytes_reports = front_.Calls("report_bytesRead").size();
  EXPECT_GE(bytes_reports, 1u);
  EXPECT_THAT(bytes_reports, Le(static_cast<size_t>(seconds) + 2)) << "about one a second";
}

TEST_F(EngineDownloadTest, AtMostTwoOfFiveDownloadAtOnceStartingInQueueOrder) {
  ASSERT_TRUE(StartEngine(2));
  std::vector<std::string> paths = {"/a", "/b", "/c", "/d", "/e"};
  std::map<std::string, std::string> contents;
  for (size_t i = 0; i < paths.size(); ++i) {
    contents[paths[i]] = TestBytes(256 * 1024, static_cast<uint32_t>(i));
    server_.Serve(paths[i], {contents[paths[i]], 512 * 1024});
  }
  std::vector<rpc::MediaItem> items = AddResolved(paths);
  ASSERT_EQ(items.size(), paths.size());
  std::vector<std::string> uuids;
  for (const rpc::MediaItem& item : items) uuids.push_back(item.meta.uuid);

  ASSERT_TRUE(Download("add_tasks", uuids));
  for (const std::string& uuid : uuids) {
    ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  }

  EXPECT_LE(server_.MostAtOnce(), 2);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ReadFile(items[i].meta.path), contents[paths[i]]) << paths[i];
  }
  // Started in queue order: the order of their first DOWNLOADING pushes.
  std::vector<std::string> started;
  for (const rpc::MediaItem& item : ItemsIn(front_.Events())) {
    if (item.status == DownloaderStatus::DOWNLOADING &&
        std::find(started.begin(), started.end(), item.meta.uuid) == started.end()) {
      started.push_back(item.meta.uuid);
    }
  }
  EXPECT_EQ(started, uuids);
}

// A download the engine stops to make room for a started one waits first in
// line and resumes by itself, with a range; one the user pauses stays paused
// until it is started again, and then resumes with a range too.
TEST_F(EngineDownloadTest, StartMakesRoomAndTheDisplacedDownloadResumesWithARange) {
  ASSERT_TRUE(StartEngine(2));
  std::vector<std::string> paths = {"/a", "/b", "/c"};
  std::map<std::string, std::string> contents;
  for (size_t i = 0; i < paths.size(); ++i) {
    contents[paths[i]] = TestBytes(1024 * 1024, static_cast<uint32_t>(10 + i));
    server_.Serve(paths[i], {contents[paths[i]], 128 * 1024});
  }
  std::vector<rpc::MediaItem> items = AddResolved(paths);
  ASSERT_EQ(items.size(), 3u);
  const std::string a = items[0].meta.uuid, b = items[1].meta.uuid, c = items[2].meta.uuid;
  ASSERT_TRUE(Download("add_tasks", {a, b, c}));
  ASSERT_TRUE(WaitForStatus(a, DownloaderStatus::DOWNLOADING));
  ASSERT_TRUE(WaitForStatus(b, DownloaderStatus::DOWNLOADING));
  ASSERT_TRUE(server_.WaitForRequests("/b", 1));
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(items[0].meta.path + ".part") > 0; }));

  // c goes first: the front-most running download makes room at once and
  // waits, queued, not paused.
  ASSERT_TRUE(Download("start_tasks", {c}));
  ASSERT_TRUE(WaitForStatus(c, DownloaderStatus::DOWNLOADING)) << engine_->Stderr();
  ASSERT_TRUE(WaitForStatus(a, DownloaderStatus::PENDING)) << engine_->Stderr();
  ASSERT_TRUE(server_.WaitForRequests("/c", 1));
  EXPECT_TRUE(WaitUntil([&] { return server_.SendingNow() <= 2; }));

  // Paused by the user in the middle of its file, c makes room for a, which
  // resumes from its bytes on disk.
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(items[2].meta.path + ".part") > 0; }));
  ASSERT_TRUE(Download("pause_tasks", {c}));
  ASSERT_TRUE(WaitForStatus(c, DownloaderStatus::PAUSE));
  ASSERT_TRUE(server_.WaitForRequests("/a", 2)) << engine_->Stderr();
  EXPECT_NE(server_.Requests("/a").back().range, "") << "a resumes";
  EXPECT_LT(SizeOf(items[2].meta.path + ".part"), contents["/c"].size());
  EXPECT_EQ(PushedStatuses(c).back(), DownloaderStatus::PAUSE) << "c stays paused";

  for (const std::string& path : paths) server_.SetSpeed(path, 0);
  ASSERT_TRUE(Download("start_tasks", {c}));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(WaitForStatus(items[i].meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_TRUE(ReadFile(items[i].meta.path) == contents[paths[i]])
        << SizeOf(items[i].meta.path) << " bytes on disk, " << server_.RangesAsked(paths[i]).size()
        << " requests";
  }
  // Started again at once, c resumes from what its stopped transfer left.
  std::vector<std::string> c_ranges = server_.RangesAsked("/c");
  ASSERT_EQ(c_ranges.size(), 2u);
  EXPECT_EQ(c_ranges[0], "");
  EXPECT_THAT(c_ranges[1], ::testing::StartsWith("bytes="));
  EXPECT_NE(c_ranges[1], "bytes=0-");
  std::vector<DownloaderStatus::type> a_statuses = PushedStatuses(a);
  EXPECT_EQ(std::count(a_statuses.begin(), a_statuses.end(), DownloaderStatus::PAUSE), 0)
      << "the engine never stores its own stop as the user's pause";
}

// Each download is made to end its first answer early, with bytes on disk,
// so that the next request asks for a range; how the server meets it decides
// the rest.
TEST_F(EngineDownloadTest, RefusalsRangesAndStallsEndAsTheServerAnswers) {
  ASSERT_TRUE(StartEngine(5, "stall_limit=1000,retry_wait=200"));
  const std::string content = TestBytes(300 * 1000, 20);
  MediaHttpServer::File stalling{content};
  stalling.stall_after = 100 * 1000;
  MediaHttpServer::File stalling_ignores_ranges = stalling;
  stalling_ignores_ranges.ranges = false;
  server_.Serve("/stall", stalling);
  server_.Serve("/range416", stalling);
  server_.Serve("/ignored", stalling_ignores_ranges);
  server_.Serve("/refused3", {content});
  server_.Script("/refused3", {{403}, {404}, {403}});
  server_.Serve("/refused4", {content});
  server_.Script("/refused4", {{403}, {403}, {403}, {403}});

  std::vector<std::string> paths = {"/stall", "/range416", "/ignored", "/refused3", "/refused4"};
  std::vector<rpc::MediaItem> items = AddResolved(paths);
  ASSERT_EQ(items.size(), paths.size());
  std::vector<std::string> uuids;
  for (const rpc::MediaItem& item : items) uuids.push_back(item.meta.uuid);
  ASSERT_TRUE(Download("add_tasks", uuids));
  // The range request after the stall is refused as unsatisfiable.
  ASSERT_TRUE(server_.WaitForRequests("/range416", 1));
  server_.Script("/range416", {{416}});

  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(WaitForStatus(uuids[i], DownloaderStatus::FINISHED)) << paths[i] << "\n"
                                                                     << engine_->Stderr();
    EXPECT_EQ(ReadFile(items[i].meta.path), content) << paths[i];
  }
  EXPECT_TRUE(WaitForStatus(uuids[4], DownloaderStatus::ERRORS)) << engine_->Stderr();

  EXPECT_THAT(server_.RangesAsked("/stall"), ElementsAre("", "bytes=100000-"));
  EXPECT_THAT(server_.RangesAsked("/range416"), ElementsAre("", "bytes=100000-", ""));
  EXPECT_THAT(server_.RangesAsked("/ignored"), ElementsAre("", "bytes=100000-"));
  EXPECT_EQ(server_.Requests("/refused3").size(), 4u);
  EXPECT_EQ(server_.Requests("/refused4").size(), 4u);
  EXPECT_TRUE(engine_->WaitForStderr("Streamer failed to open remote url: " + uuids[4]));
}

TEST_F(EngineDownloadTest, AConnectionDroppedMidBodyResumesFromTheBytesOnDisk) {
  ASSERT_TRUE(StartEngine(3, "resume_wait=100"));
  const std::string content = TestBytes(2 * 1000 * 1000, 40);
  MediaHttpServer::File dropping{content};
  dropping.drop_after = 700 * 1000;
  server_.Serve("/clip", dropping);
  std::vector<rpc::MediaItem> items = AddResolved({"/clip"});
  ASSERT_EQ(items.size(), 1u);
  const std::string uuid = items[0].meta.uuid;

  ASSERT_TRUE(Download("add_tasks", {uuid}));
  ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  EXPECT_EQ(ReadFile(items[0].meta.path), content);
  EXPECT_THAT(server_.RangesAsked("/clip"), ElementsAre("", "bytes=700000-"));
  EXPECT_THAT(PushedStatuses(uuid), Not(Contains(DownloaderStatus::ERRORS)));
}

// Every failure is stored with a reason a user can act on, in the same
// record as its ERRORS status: front ends never see the one without the
// other.
TEST_F(EngineDownloadTest, FailuresAreStoredWithTheirReasons) {
  ASSERT_TRUE(StartEngine());
  server_.Serve("/clip", {TestBytes(1000, 50)});
  const std::string refused = "http://" + RefusingAddress() + "/refused";
  std::vector<rpc::MediaItem> items = AddResolved({refused, "/clip", "/plugin"}, /*paused=*/true);
  ASSERT_EQ(items.size(), 3u);
  const std::string refused_uuid = items[0].meta.uuid;
  const std::string sink_uuid = items[1].meta.uuid;
  const std::string plugin_uuid = items[2].meta.uuid;
  // The movie folder is a file now: no download can be saved in it.
  std::filesystem::remove_all(movies_);
  std::ofstream(movies_) << "not a folder";

  ASSERT_TRUE(Download("add_tasks", {refused_uuid, sink_uuid}));
  // A plug-in reports its failure, as any download component may.
  ReportClient plugin("127.0.0.1", kEnginePort);
  ASSERT_TRUE(plugin.Open());
  ASSERT_TRUE(plugin.ReportError(plugin_uuid, "Segment 7 of 12 is missing\n(HTTP 404)").ok());

  auto reason_of = [&](const std::string& uuid) {
    std::optional<rpc::MediaItem> failed = WaitForItem([&](const rpc::MediaItem& item) {
      return item.meta.uuid == uuid && item.status == DownloaderStatus::ERRORS;
    });
    return failed ? failed->meta.extend_info["error"] : "<not failed>";
  };
  EXPECT_THAT(reason_of(refused_uuid),
              StartsWith("The server cannot be reached: Failed to connect to 127.0.0.1 port"))
      << engine_->Stderr();
  EXPECT_EQ(reason_of(sink_uuid), "The download cannot be saved: " + movies_ + " is not a folder");
  EXPECT_EQ(reason_of(plugin_uuid), "Segment 7 of 12 is missing (HTTP 404)");
  EXPECT_TRUE(engine_->WaitForStderr("Streamer failed to open sink file: " + sink_uuid));
  for (const rpc::MediaItem& item : ItemsIn(front_.Events())) {
    if (item.status != DownloaderStatus::ERRORS) continue;
    auto reason = item.meta.extend_info.find("error");
    EXPECT_TRUE(reason != item.meta.extend_info.end() && !reason->second.empty()) << item.meta.uuid;
  }
}

TEST_F(EngineDownloadTest, ADownloadSurvivesTheEngineBeingKilled) {
  ASSERT_TRUE(StartEngine());
  const std::string content = TestBytes(2 * 1024 * 1024, 30);
  server_.Serve("/clip", {content, 256 * 1024});
  std::vector<rpc::MediaItem> items = AddResolved({"/clip"});
  ASSERT_EQ(items.size(), 1u);
  const std::string uuid = items[0].meta.uuid;
  ASSERT_TRUE(Download("add_tasks", {uuid}));
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(items[0].meta.path + ".part") > 0; }));

  engine_->Signal(SIGKILL);
  ASSERT_TRUE(engine_->WaitForExit().has_value());
  // Everything the engine sent before it died has been recorded.
  ASSERT_TRUE(front_.WaitUntilAllDisconnected());
  const size_t kept = SizeOf(items[0].meta.path + ".part");
  ASSERT_LT(kept, content.size());
  server_.SetSpeed("/clip", 0);

  ASSERT_TRUE(StartEngine());
  rpc::DatabaseService_query_medias_args query;
  query.uuids = {uuid};
  const size_t pushed_before = ItemsIn(front_.Events()).size();
  ASSERT_TRUE(Send(OneWayCall("DatabaseService:query_medias", query)));
  std::optional<rpc::MediaItem> stored;
  ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
    std::vector<rpc::MediaItem> pushed = ItemsIn(events);
    if (pushed.size() <= pushed_before) return false;
    stored = pushed.back();
    return true;
  }));
  EXPECT_EQ(stored->meta.uuid, uuid);
  EXPECT_EQ(stored->status, DownloaderStatus::STOP);

  ASSERT_TRUE(Download("add_tasks", {uuid}));
  ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  EXPECT_EQ(ReadFile(items[0].meta.path), content);
  EXPECT_FALSE(std::filesystem::exists(items[0].meta.path + ".part"));
  EXPECT_EQ(server_.Requests("/clip").back().range, "bytes=" + std::to_string(kept) + "-");
}

// A large file comes in parts over several connections; killed part way,
// the engine leaves a map of what is on disk, and the next start fetches
// only what that map lacks. The file lies beside its name until it is whole;
// an earlier engine left it under its name, which is taken up the same way.
TEST_F(EngineDownloadTest, ADownloadInPartsSurvivesTheEngineBeingKilled) {
  ASSERT_TRUE(StartEngine());
  constexpr int64_t kSize = PartedDownload::kLeastBytes + (8 << 20);
  const std::string content = TestBytes(kSize, 31);
  for (const bool earlier_engine : {false, true}) {
    SCOPED_TRACE(earlier_engine ? "left under its name by an earlier engine" : "left as .part");
    const std::string url_path = earlier_engine ? "/big-earlier" : "/big";
    MediaHttpServer::File throttled{content, 1 << 20};
    throttled.etag = "\"big-1\"";
    server_.Serve(url_path, throttled);
    std::vector<rpc::MediaItem> items = AddResolved({url_path});
    ASSERT_EQ(items.size(), 1u);
    const std::string uuid = items[0].meta.uuid;
    const std::string path = items[0].meta.path;
    const std::string map_path = PartMapPath(path);
    ASSERT_TRUE(Download("add_tasks", {uuid}));
    ASSERT_TRUE(WaitUntil([&] {
      Result<PartMap> map = PartMap::Load(map_path);
      return map.ok() && map.value().done().Covered() >= (4 << 20);
    })) << engine_->Stderr();
    EXPECT_GT(server_.MostAtOnce(), 1);
    EXPECT_FALSE(std::filesystem::exists(path)) << "a file under its name before it is whole";
    EXPECT_EQ(SizeOf(path + ".part"), static_cast<size_t>(kSize));

    engine_->Signal(SIGKILL);
    ASSERT_TRUE(engine_->WaitForExit().has_value());
    ASSERT_TRUE(front_.WaitUntilAllDisconnected());
    Result<PartMap> left = PartMap::Load(map_path);
    ASSERT_TRUE(left.ok()) << left.status().message();
    ASSERT_LT(left.value().done().Covered(), kSize);
    if (earlier_engine) std::filesystem::rename(path + ".part", path);
    const size_t asked_before = server_.Requests(url_path).size();
    server_.SetSpeed(url_path, 0);

    ASSERT_TRUE(StartEngine());
    ASSERT_TRUE(Download("add_tasks", {uuid}));
    ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_TRUE(ReadFile(path) == content) << "the file differs";
    EXPECT_FALSE(std::filesystem::exists(map_path));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    std::vector<std::string> ranges = server_.RangesAsked(url_path);
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<long>(asked_before));
    ASSERT_FALSE(ranges.empty());
    // Bytes the map vouched for are never asked again; those written after
    // its last save are.
    EXPECT_THAT(AskedOutside(ranges, left.value().done().Missing(kSize), kSize),
                ::testing::IsEmpty());
  }
}

// A caller's identifier and extension that climb out of the movie folder
// name nothing outside it, from adding to downloading to removing the files:
// the records download into files of their own inside the movie folder, and
// REMOVE deletes those; the user's file they point at stays byte for byte,
// and nothing outside the movie folder is created, changed or removed.
TEST_F(EngineDownloadTest,
       ClimbingIdentifiersAndExtensionsDownloadAndAreRemovedInsideTheMovieFolder) {
  ASSERT_TRUE(StartEngine());
  const std::string content = TestBytes(64 * 1024, 3);
  server_.Serve("/v", {content});
  std::filesystem::create_directories(dir_.path() + "/home/u");
  const std::string victim = dir_.path() + "/home/u/.bashrc";
  std::ofstream(victim) << "export PATH=/usr/bin  # the user's";
  // The engine's own folders are no user's files.
  const std::vector<std::string> skipped = {movies_, work_, bin_};
  const auto outside = TreeSnapshot(dir_.path(), skipped);
  ASSERT_EQ(outside.at("home/u/.bashrc"), "file export PATH=/usr/bin  # the user's");

  struct Case {
    std::string uuid;
    std::string extension;
  };
  const Case cases[] = {
      {"../home/u/.bashrc", ""},
      {"3c1d7a52-8e4f-4b6a-9d2c-5e7f8a9b0c1d", "/../../home/u/.bashrc"},
  };
  std::vector<rpc::MediaItem> added;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid + c.extension);
    const size_t before = ItemsIn(front_.Events()).size();
    rpc::DatabaseService_add_media_by_data_args add;
    add.data = R"({"uuid": ")" + c.uuid + R"(", "title": "not base64", "page": "https://p.example/",
        "formats": [], "best-format": {"extension": ")" +
               c.extension + R"(", "url": ")" + server_.Url("/v") + R"(", "length": ")" +
               std::to_string(content.size()) + R"("}})";
    ASSERT_TRUE(Send(OneWayCall("DatabaseService:add_media_by_data", add)));
    // The new record's push, not a later one of a record added before.
    auto is_new = [&](const rpc::MediaItem& item) {
      return !item.meta.path.empty() &&
             std::none_of(added.begin(), added.end(), [&](const rpc::MediaItem& earlier) {
               return earlier.meta.uuid == item.meta.uuid;
             });
    };
    std::optional<rpc::MediaItem> pushed;
    ASSERT_TRUE(front_.WaitFor([&](const FrontEndEvents& events) {
      std::vector<rpc::MediaItem> items = ItemsIn(events);
      for (size_t i = before; i < items.size(); ++i) {
        if (is_new(items[i])) pushed = items[i];
      }
      return pushed.has_value();
    })) << engine_->Stderr();
    added.push_back(*pushed);
    // Downloaded outside, the user's file would grow without end.
    ASSERT_EQ(added.back().meta.path.rfind(movies_ + "/", 0), 0u) << added.back().meta.path;
  }
  std::vector<std::string> uuids;
  for (const rpc::MediaItem& item : added) uuids.push_back(item.meta.uuid);
  ASSERT_TRUE(Download("start_tasks", uuids));
  for (const rpc::MediaItem& item : added) {
    ASSERT_TRUE(WaitForStatus(item.meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
    EXPECT_EQ(ReadFile(item.meta.path), content) << item.meta.path;
  }
  EXPECT_EQ(TreeSnapshot(dir_.path(), skipped), outside) << "the downloads";

  rpc::ControlService_media_operation_args remove;
  remove.uuid = uuids;
  remove.op = rpc::MediaOperationType::REMOVE;
  ASSERT_TRUE(Send(OneWayCall("ControlService:media_operation", remove)));
  EXPECT_TRUE(WaitUntil([&] {
    return std::none_of(added.begin(), added.end(), [](const rpc::MediaItem& item) {
      return std::filesystem::exists(item.meta.path) ||
             std::filesystem::exists(item.meta.path + ".part");
    });
  })) << engine_->Stderr();
  EXPECT_EQ(TreeSnapshot(dir_.path(), skipped), outside) << "the removal";
}

}  // namespace
}  // namespace strandway::testing
