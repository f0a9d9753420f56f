#include "events/database_service_handler.h"

#include "base/log.h"
#include "models/media_database.h"
#include "models/resolver_output.h"
#include "models/rpc_text.h"
#include "operations/client_manager.h"

namespace strandway {

Status DatabaseServiceHandler::AddMediaByURL(const std::string& url) {
  log::Line("Add media with url:", url);
  return GetMediaDatabase().AddMediaItem(UrlToMediaItem(url));
}

Status DatabaseServiceHandler::AddMediaByData(const std::string& data) {
  log::Line("AddMediaByData invoked:", data.size(), "bytes");
  return Status();
}

Status DatabaseServiceHandler::UpdateMediaDownloadSettings(const std::string& uuid,
                                                           const rpc::DownloadSettings& settings) {
  log::Line("UpdateMediaDownloadSettings invoked:", uuid, settings);
  return Status();
}

Status DatabaseServiceHandler::QueryMedias(const std::vector<std::string>& uuids) {
  log::Line("QueryMedias() called with id: ", uuids);
  std::vector<Media> found;
  for (const std::string& uuid : uuids) {
    Result<Media> media = GetMediaDatabase().GetMedia(uuid);
    if (!media.ok()) continue;
    // Shown with empty settings when it has none; nothing is stored.
    std::visit([](auto& record) { record.__isset.settings = true; }, media.value());
    found.push_back(std::move(media).value());
  }
  GetClientManager().SendMediaInfo(found);
  return Status();
}

Status DatabaseServiceHandler::RefreshMedias(const std::vector<std::string>& uuids) {
  log::Line("RefreshMedias invoked:", uuids);
  return Status();
}

Status DatabaseServiceHandler::RemoveMedias(const std::vector<std::string>& uuids) {
  Status removed = GetMediaDatabase().RemoveMedias(uuids);
  log::Line("RemoveMedia() called with id: ", uuids, removed);
  return removed;
}

Status DatabaseServiceHandler::RefreshThumbnail(const std::vector<std::string>& uuids) {
  log::Line("RefreshThumbnail invoked:", uuids);
  return Status();
}

Status DatabaseServiceHandler::UpdateStatus(const std::string& uuid,
                                            rpc::DownloaderStatus::type status) {
  log::Line("UpdateStatus invoked:", uuid, status);
  return Status();
}

}  // namespace strandway
