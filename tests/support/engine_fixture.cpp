/*
 * Drives an engine through one-way calls and learns their results from what it pushes to the
 * recording front end. StartEngine must succeed first, since it opens the connection the other
 * calls send on. A test then writes page descriptions, adds them, and waits for the pushed records
 * that match by page address, UUID or status. The front end outlives engine restarts, so its
 * record can also hold pushes from earlier runs.
 */
#include "support/engine_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "DatabaseService.h"
#include "DownloadService.h"
#include "base/timings.h"
#include "models/base64.h"

namespace strandway::testing {

::testing::AssertionResult EngineFixture::StartEngine(int64_t max_downloads,
                                                      const std::string& timings) {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(work_);
  // Installed on the first start only. On a restart the old engine may still be running here, and
  // Linux refuses to write over a running executable.
  if (engine_path_.empty()) engine_path_ = InstallEngineWithResolver(bin_);
  std::ofstream(work_ + "/strandway_config.json", std::ios::trunc)
      << R"({"movie_path": ")" << movies_ << R"(", "max_downloads": )" << max_downloads << "}";
  std::vector<std::string> environment;
  if (!timings.empty()) environment.push_back(std::string(kTimingsVariable) + "=" + timings);
  connection_.reset();
  // The old engine has to be gone before the new one is made. A plain assignment would construct
  // the new one first, while the old one still held the port and answered the check for serving.
  engine_.reset();
  engine_ = std::make_unique<EngineProcess>(work_, engine_path_, environment);
  if (!engine_->WaitUntilServing()) {
    return ::testing::AssertionFailure() << "the engine does not serve: " << engine_->Stderr();
  }
  connection_ = std::make_unique<RawConnection>(kEnginePort);
  if (!front_.listening()) return ::testing::AssertionFailure() << "no front end";
  // Counted before registering, because pushes from an earlier start stay recorded: with 2 already
  // there, the wait below is for the third.
  const size_t configs = front_.Calls("media_config_info").size();
  if (!Send(MessageBytes("ControlService:regist_client", apache::thrift::protocol::T_ONEWAY, 1,
                         StringArgument(front_.address())))) {
    return ::testing::AssertionFailure() << "cannot register";
  }
  // Calls of one connection are served in order: the configuration pushed
  // for this query shows that the registration is complete.
  if (!Send(MessageBytes("ConfigService:query_config", apache::thrift::protocol::T_ONEWAY, 1)) ||
      !front_.WaitForCalls("media_config_info", configs + 1)) {
    return ::testing::AssertionFailure() << "no configuration pushed: " << engine_->Stderr();
  }
  return ::testing::AssertionSuccess();
}

bool EngineFixture::Send(const std::string& bytes) { return connection_->Send(bytes); }

std::string EngineFixture::Page(const std::string& json) {
  // Page and MediaPage share this counter, so each page has its own file and address, which
  // AddPage relies on to recognize its record.
  std::string path = dir_.path() + "/page" + std::to_string(++pages_) + ".json";
  std::ofstream(path) << json;
  return "http://resolver.test/print?" + path;
}

std::string EngineFixture::MediaPage(const std::string& title, const std::string& url) {
  std::string path = dir_.path() + "/page" + std::to_string(++pages_) + ".json";
  std::string page = "http://resolver.test/print?" + path;
  // The stream is a temporary, so the file is complete and closed when this statement ends, before
  // the address is handed out.
  std::ofstream(path) << R"({"uuid": "u", "title": ")" << EncodeBase64(title) << R"(", "page": ")"
                      << page << R"(", "formats": [], "best-format": {"extension": ".mp4", )"
                      << R"("length": "0", "url": ")" << url << R"("}})";
  return page;
}

std::optional<rpc::MediaItem> EngineFixture::AddPage(const std::string& page) {
  rpc::DatabaseService_add_media_by_url_args add;
  add.url = page;
  if (!Send(OneWayCall("DatabaseService:add_media_by_url", add))) return std::nullopt;
  // The UUID is not known yet, so the page address identifies the record.
  return WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == page; });
}

std::vector<rpc::MediaItem> EngineFixture::AddMediaPages(const std::vector<std::string>& urls) {
  std::vector<std::string> uuids;
  for (const std::string& url : urls) {
    std::optional<rpc::MediaItem> added = AddPage(MediaPage(url.substr(url.rfind('/') + 1), url));
    // One failed add gives an empty list, even when earlier pages were added.
    if (!added) return {};
    uuids.push_back(added->meta.uuid);
  }
  return Resolve(uuids);
}

bool EngineFixture::Download(const std::string& method, std::vector<std::string> uuids) {
  // The `add_tasks` record is sent whichever `method` is named, so the method must take the same
  // list of UUIDs.
  rpc::DownloadService_add_tasks_args args;
  args.uuids = std::move(uuids);
  return Send(OneWayCall("DownloadService:" + method, args));
}

std::vector<rpc::MediaItem> EngineFixture::Resolve(const std::vector<std::string>& uuids) {
  rpc::DatabaseService_refresh_medias_args refresh;
  refresh.uuids = uuids;
  std::vector<rpc::MediaItem> resolved;
  if (!Send(OneWayCall("DatabaseService:refresh_medias", refresh))) return resolved;
  // One request covers all the records, but each is awaited in turn with its own timeout. A
  // failure ends the loop, so a result shorter than `uuids` holds the records before the one that
  // failed.
  for (const std::string& uuid : uuids) {
    std::optional<rpc::MediaItem> item = WaitForItem([&](const rpc::MediaItem& pushed) {
      return pushed.meta.uuid == uuid && !pushed.chunks.empty();
    });
    if (!item) break;
    resolved.push_back(*item);
  }
  return resolved;
}

std::optional<rpc::MediaItem> EngineFixture::WaitForItem(
    const std::function<bool(const rpc::MediaItem&)>& match, std::chrono::milliseconds timeout) {
  return WaitForPushedItem(front_, match, timeout);
}

bool EngineFixture::WaitForStatus(const std::string& uuid, rpc::DownloaderStatus::type status,
                                  std::chrono::milliseconds timeout) {
  return WaitForItem(
             [&](const rpc::MediaItem& item) {
               return item.meta.uuid == uuid && item.status == status;
             },
             timeout)
      .has_value();
}

std::vector<rpc::DownloaderStatus::type> EngineFixture::PushedStatuses(
    const std::string& uuid) const {
  std::vector<rpc::DownloaderStatus::type> statuses;
  for (const rpc::MediaItem& item : ItemsIn(front_.Events())) {
    if (item.meta.uuid != uuid) continue;
    // Only neighbouring repeats are dropped: PENDING, PENDING, FINISHED, PENDING becomes PENDING,
    // FINISHED, PENDING.
    if (statuses.empty() || statuses.back() != item.status) statuses.push_back(item.status);
  }
  return statuses;
}

}  // namespace strandway::testing
