#pragma once

#include <string>
#include <vector>

#include "DatabaseService.h"
#include "base/status.h"
#include "events/refresh_queue.h"
#include "utils/handler_failure.h"

namespace strandway {

// Serves "DatabaseService": adding, querying, refreshing, updating and
// removing library records. Called concurrently from every RPC connection's
// task.
//
// Refresh requests are queued and served in the background (RefreshQueue);
// the handler's refresh task starts with it and ends when it goes. The
// engine's own refresh requests (RequestRefresh) join the same queue while
// the handler lives.
class DatabaseServiceHandler : public rpc::DatabaseServiceIf {
 public:
  DatabaseServiceHandler();
  ~DatabaseServiceHandler() override;
  DatabaseServiceHandler(const DatabaseServiceHandler&) = delete;
  DatabaseServiceHandler& operator=(const DatabaseServiceHandler&) = delete;

  Status AddMediaByURL(const std::string& url);
  Status AddMediaByData(const std::string& data);
  Status UpdateMediaDownloadSettings(const std::string& uuid,
                                     const rpc::DownloadSettings& settings);
  Status QueryMedias(const std::vector<std::string>& uuids);
  Status RefreshMedias(const std::vector<std::string>& uuids);
  Status RemoveMedias(const std::vector<std::string>& uuids);
  Status RefreshThumbnail(const std::vector<std::string>& uuids);
  Status UpdateStatus(const std::string& uuid, rpc::DownloaderStatus::type status);

  void add_media_by_url(const std::string& url) override { RaiseOnError(AddMediaByURL(url)); }
  void add_media_by_data(const std::string& data) override { RaiseOnError(AddMediaByData(data)); }
  void update_media_download_settings(const std::string& uuid,
                                      const rpc::DownloadSettings& settings) override {
    RaiseOnError(UpdateMediaDownloadSettings(uuid, settings));
  }
  void query_medias(const std::vector<std::string>& uuids) override {
    RaiseOnError(QueryMedias(uuids));
  }
  void refresh_medias(const std::vector<std::string>& uuids) override {
    RaiseOnError(RefreshMedias(uuids));
  }
  void remove_medias(const std::vector<std::string>& uuids) override {
    RaiseOnError(RemoveMedias(uuids));
  }
  void refresh_thumbnail(const std::vector<std::string>& uuids) override {
    RaiseOnError(RefreshThumbnail(uuids));
  }
  void update_status(const std::string& uuid, rpc::DownloaderStatus::type status) override {
    RaiseOnError(UpdateStatus(uuid, status));
  }

 private:
  RefreshQueue refreshQueue;
};

}  // namespace strandway
