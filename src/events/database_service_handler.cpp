#include "events/database_service_handler.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "base/log.h"
#include "models/config_manager.h"
#include "models/media_database.h"
#include "models/media_flatten.h"
#include "models/media_paths.h"
#include "models/media_source.h"
#include "models/reserved_file.h"
#include "models/resolver_output.h"
#include "models/rpc_text.h"
#include "operations/client_manager.h"
#include "operations/media_intake.h"
#include "operations/media_refresh.h"
#include "operations/refresh_requests.h"
#include "operations/stored_status.h"
#include "operations/streamer/media_parts.h"
#include "utils/free_path.h"
#include "utils/path_inside.h"
#include "utils/platform/platform.h"
#include "utils/text.h"

namespace strandway {
namespace {

// Applies `change` to the stored item `uuid`; lists are refused unchanged.
Status ChangeItem(const std::string& uuid, const std::function<void(rpc::MediaItem&)>& change) {
  // Set inside the callback, because its false return alone does not say why the change was
  // refused. It stays false if the callback never runs, and then the database's own status is
  // returned.
  bool is_list = false;
  Status updated = GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
    auto* item = std::get_if<rpc::MediaItem>(&media);
    if (item == nullptr) {
      is_list = true;
      return false;
    }
    change(*item);
    return true;
  });
  if (is_list) return Status::Error("Media " + uuid + " is a list, not an item");
  return updated;
}

// The configured default choice: what an addition gives unless its front
// end names another (which it sends before the page is resolved).
rpc::DownloadSettings DefaultChoice() {
  rpc::DownloadSettings settings;
  std::shared_ptr<const rpc::Configuration> config = GetConfigManager().GetConfiguration();
  settings.__set_output_format(config && !config->output_format.empty() ? config->output_format
                                                                        : "Mp4");
  settings.__set_max_height(config ? std::max(config->max_height, 0) : 0);
  return settings;
}

// A download that has begun, or ended, keeps the choice its file is made
// by: another one would describe a file that is not there, or take a part of
// a video for a whole audio file. An item whose page is not resolved yet has
// begun nothing, whatever its status (a new item takes its list's).
bool ChoiceIsFixed(const rpc::MediaItem& item) {
  if (!IsParsed(item)) return false;
  return item.status == rpc::DownloaderStatus::DOWNLOADING || IsDone(item.status) ||
         DownloadBegun(item.meta.path);
}

// Gives the caller's record its key: the identifier the caller proposed when
// it is a canonical UUID that no stored record has, a new one otherwise (and
// the log says so). A caller's text thus never becomes a path through the
// key, nor replaces another record.
void GiveKey(ConvertedMedia& converted) {
  const std::string proposed = GetUUID(*converted.media);
  if (IsCanonicalUuid(proposed) && !GetMediaDatabase().GetMedia(proposed).ok()) return;
  const std::string uuid = platform::NewUUID();
  log::Line("Add medias by data: the identifier \"" + proposed + "\"",
            "is not a new UUID; the record is stored as", uuid);
  std::visit([&](auto& record) { record.meta.uuid = uuid; }, *converted.media);
  for (rpc::MediaItem& item : converted.items) item.meta.parent = uuid;
}

// A record that a front end asked for and the library could not store: the
// front ends are shown it as ERRORS with the reason, as nothing else will
// tell them. Nothing is stored.
Status ShowUnsaved(Media media, const Status& added) {
  if (added.ok()) return added;
  MarkFailed(media, added.message());
  GetClientManager().SendMediaInfo({std::move(media)});
  return added;
}

// A description never brings a reservation of its own: only the file the
// engine makes below is the record's (see reserved_file.h).
void StripReservations(ConvertedMedia& converted) {
  std::visit([](auto& record) { StripFileReservation(record.meta); }, *converted.media);
  for (rpc::MediaItem& item : converted.items) StripFileReservation(item.meta);
}

}  // namespace

DatabaseServiceHandler::DatabaseServiceHandler()
    : refreshQueue(RefreshMediaItems, RefreshMediaThumbnail) {
  RefreshRequestSink sink;
  // The lambdas hold a bare this, so the sink must not be used once the handler is gone.
  sink.put_unless_pending = [this](const std::string& uuid) {
    return refreshQueue.PutUnlessPending(uuid);
  };
  sink.pending = [this](const std::string& uuid) { return refreshQueue.Pending(uuid); };
  ConnectRefreshRequests(this, std::move(sink));
}

// The destructor body runs before members are destroyed, so the sink is disconnected while
// refreshQueue still exists.
DatabaseServiceHandler::~DatabaseServiceHandler() { DisconnectRefreshRequests(this); }

Status DatabaseServiceHandler::AddMediaByURL(const std::string& url) {
  log::Line("Add media with url:", url);
  rpc::MediaItem item = UrlToMediaItem(url);
  item.settings = DefaultChoice();
  item.__isset.settings = true;
  return ShowUnsaved(item, GetMediaDatabase().AddMediaItem(item));
}

Status DatabaseServiceHandler::AddMediaByData(const std::string& data) {
  log::Line("Add medias by data with mediasString:", data);
  ConvertedMedia converted = YouToMedia(data);
  if (!converted.media || !converted.status.ok()) return converted.status;
  GiveKey(converted);
  StripReservations(converted);
  MediaDatabase& db = GetMediaDatabase();
  // Front ends hear of the record at once, as an empty list, and again once
  // it is stored in full under the same identifier.
  const rpc::MediaList stand_in = MediaInitMediaList(*converted.media);
  if (Status added = db.AddMediaList(stand_in, {}); !added.ok()) {
    return ShowUnsaved(stand_in, added);
  }

  rpc::DownloadSettings settings;
  settings.output_format = "Mp4";
  for (rpc::MediaItem& item : converted.items) {
    item.meta.parent = GetUUID(*converted.media);
    item.settings = settings;
    item.__isset.settings = true;
  }
  if (auto* list = std::get_if<rpc::MediaList>(&*converted.media)) {
    const std::string base = NumberedName(GetAbsPath(*list), "", "");
    Result<std::string> folder = ChooseFreePath(base, NumberedCandidates(base, ""));
    if (folder.ok()) {
      Status inside = CheckInside(MovieFolder(), folder.value(), "The list's folder");
      if (!inside.ok()) folder = inside;
    }
    if (!folder.ok()) {
      // The front ends have the list's stand-in: it shows why nothing follows.
      RecordFailure(list->meta.uuid, folder.status().message());
      return folder.status();
    }
    list->meta.path = std::move(folder).value();
    list->settings = settings;
    list->__isset.settings = true;
    return ShowUnsaved(*list, db.AddMediaList(*list, converted.items));
  }
  auto& item = std::get<rpc::MediaItem>(*converted.media);
  // Reserved as the intake reserves it: the download then resumes into
  // nothing but the file made for this record.
  Result<std::string> path = ReserveItemPath(item);
  if (!path.ok()) {
    RecordFailure(item.meta.uuid, path.status().message());
    return path.status();
  }
  item.meta.path = std::move(path).value();
  MarkFileReserved(item);
  item.settings = settings;
  item.__isset.settings = true;
  return ShowUnsaved(item, db.AddMediaItem(item));
}

Status DatabaseServiceHandler::UpdateMediaDownloadSettings(const std::string& uuid,
                                                           const rpc::DownloadSettings& settings) {
  log::Line("Update media download settings:", uuid, settings);
  // The root holds the whole library, not one addition.
  if (uuid.empty()) return Status::Error("The library's root has no download settings");
  MediaDatabase& db = GetMediaDatabase();
  Result<Media> stored = db.GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  std::vector<std::string> items;
  if (const auto* list = std::get_if<rpc::MediaList>(&stored.value())) {
    // A list's choice is the one its entries are resolved with from now on
    // (the intake hands it to them), and the one of each entry that has not
    // begun to download.
    Status updated = db.UpdateMedia(uuid, [&](Media& media) {
      auto* current = std::get_if<rpc::MediaList>(&media);
      if (current == nullptr) return false;
      current->settings = settings;
      current->__isset.settings = true;
      return true;
    });
    if (!updated.ok()) return updated;
    for (const rpc::MediaItem& entry : Flatten(*list)) items.push_back(entry.meta.uuid);
  } else {
    items.push_back(uuid);
  }
  for (const std::string& item_uuid : items) {
    bool resolved = false;
    bool kept = false;
    db.UpdateMedia(item_uuid, [&](Media& media) {
      auto* item = std::get_if<rpc::MediaItem>(&media);
      if (item == nullptr) return false;
      if (ChoiceIsFixed(*item)) {
        kept = true;
        return false;
      }
      if (item->__isset.settings && item->settings == settings) return false;
      item->settings = settings;
      item->__isset.settings = true;
      resolved = IsParsed(*item);
      return true;
    });
    if (kept) {
      log::Line("Update media download settings:", item_uuid,
                "keeps its choice: its download has begun");
    }
    // Its forms were chosen by the choice it had: its page is read again to
    // choose them by this one.
    if (resolved) RequestRefresh(item_uuid);
  }
  return Status();
}

Status DatabaseServiceHandler::QueryMedias(const std::vector<std::string>& uuids) {
  log::Line("QueryMedias() called with id: ", uuids);
  std::vector<Media> found;
  for (const std::string& uuid : uuids) {
    Result<Media> media = GetMediaDatabase().GetMedia(uuid);
    // Identifiers that cannot be read are left out without an error: if only the second of three
    // fails, two records are sent. If none is found, an empty list is still sent.
    if (!media.ok()) continue;
    // Shown with empty settings when it has none; nothing is stored.
    std::visit([](auto& record) { record.__isset.settings = true; }, media.value());
    found.push_back(std::move(media).value());
  }
  GetClientManager().SendMediaInfo(found);
  return Status();
}

Status DatabaseServiceHandler::RefreshMedias(const std::vector<std::string>& uuids) {
  log::Line("RefreshMedias() called with id: ", uuids);
  refreshQueue.Put(RefreshEvent{std::string(events::kRefreshMedia), uuids});
  return Status();
}

Status DatabaseServiceHandler::RemoveMedias(const std::vector<std::string>& uuids) {
  // Removal comes before the log line so that the line can show its result.
  Status removed = GetMediaDatabase().RemoveMedias(uuids);
  log::Line("RemoveMedia() called with id: ", uuids, removed);
  return removed;
}

Status DatabaseServiceHandler::RefreshThumbnail(const std::vector<std::string>& uuids) {
  log::Line("RefreshThumbnail() called with id: ", uuids);
  refreshQueue.Put(RefreshEvent{std::string(events::kRefreshThumbnail), uuids});
  return Status();
}

Status DatabaseServiceHandler::UpdateStatus(const std::string& uuid,
                                            rpc::DownloaderStatus::type status) {
  log::Line("UpdateStatus() called with id:", uuid, status);
  // Only the stored status changes here; this method does not call the scheduler to start or pause
  // anything.
  return ChangeItem(uuid, [&](rpc::MediaItem& item) { item.status = status; });
}

}  // namespace strandway
