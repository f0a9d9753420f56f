#include "operations/media_refresh.h"

#include <fmt/format.h>

#include "base/log.h"
#include "models/media.h"
#include "models/media_database.h"
#include "models/media_paths.h"
#include "models/media_source.h"
#include "models/reserved_file.h"
#include "operations/media_intake.h"
#include "operations/stored_status.h"
#include "utils/http_fetch.h"
#include "utils/image_signature.h"
#include "utils/path_inside.h"

namespace strandway {
namespace {

FetchLimits ThumbnailLimits() {
  FetchLimits limits;
  limits.most_bytes = kThumbnailMostBytes;
  limits.most_time = kThumbnailMostTime;
  limits.accepts_start = StartsLikeImage;
  limits.judged_bytes = kImageSignatureBytes;
  limits.kind = "an image";
  return limits;
}

// The result refers into `media`, or to the static empty string when there is no meta, so it must
// not be used after the record passed in is gone.
const std::string& PageOf(const Media& media) {
  static const std::string kNone;
  const rpc::MediaMeta* meta = GetMeta(media);
  return meta != nullptr ? meta->page : kNone;
}

}  // namespace

void RefreshMediaItems(const std::vector<std::string>& uuids) {
  // Statuses are dropped, so a record that fails does not keep the later ones from being
  // refreshed.
  for (const std::string& uuid : uuids) RefreshMediaItem(uuid);
}

void RefreshMediaThumbnail(const std::vector<std::string>& uuids) {
  for (const std::string& uuid : uuids) RefreshMediaItemThumbnail(uuid);
}

Status RefreshMediaItem(const std::string& uuid) {
  Result<Media> stored = GetMediaDatabase().GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  const std::string page = PageOf(stored.value());
  log::Line("Refresh item:", uuid, page);

  ConvertedMedia converted = PageToMedia(page);
  if (!converted.status.ok()) {
    log::Line(log::Red(fmt::format("Refreshed failed: {}", page)));
    RecordFailure(uuid, converted.status.message());
    return converted.status;
  }
  if (!converted.media) {
    log::Line(log::Red(fmt::format("Refreshed failed: {}", page)));
    RecordFailure(uuid, kParseFailedReason);
    return Status();
  }
  Status merged = std::holds_alternative<rpc::MediaList>(*converted.media)
                      ? HandleMediaList(uuid, std::get<rpc::MediaList>(std::move(*converted.media)),
                                        std::move(converted.items))
                      : HandleMediaItem(uuid, std::get<rpc::MediaItem>(std::move(*converted.media)),
                                        converted.text, converted.title_from_file_name);
  if (!merged.ok()) {
    // Nothing was stored: the record shows why (a record removed meanwhile
    // stays removed).
    log::Line(log::Red(fmt::format("Refreshed failed: {}", page)), merged);
    RecordFailure(uuid, merged.message());
  }
  return Status();
}

Status RefreshMediaItemThumbnail(const std::string& uuid) {
  Result<Media> stored = GetMediaDatabase().GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  const auto* item = std::get_if<rpc::MediaItem>(&stored.value());
  // Lists have no thumbnail of their own.
  if (item == nullptr) return Status();
  if (item->thumbnail.size() < 5) return Status();
  log::Line("Refresh item thumbnail:", uuid, item->thumbnail, item->meta.thumb_path);
  if (Status inside = CheckThumbnailTrusted(item->meta, MovieFolder(), "The thumbnail");
      !inside.ok()) {
    log::Line("RefreshMediaItemThumbnail", inside);
    return inside;
  }

  if (std::optional<FetchFailure> failure =
          FetchToFile(item->thumbnail, item->meta.thumb_path, ThumbnailLimits())) {
    log::Line("RefreshMediaItemThumbnail", FetchStepName(failure->step), " -> ", failure->error);
    return failure->error;
  }
  // Saved unchanged: the front ends hear of the record and show the new image.
  return GetMediaDatabase().UpdateMedia(uuid, [](Media&) { return true; });
}

Status RefreshMediaItemExpired(const std::string& uuid) {
  MediaDatabase& db = GetMediaDatabase();
  Result<Media> stored = db.GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  log::Line("Refresh expired item:", uuid, PageOf(stored.value()));

  ConvertedMedia converted = PageToMedia(PageOf(stored.value()));
  // The record may have changed while the page was being resolved.
  Result<Media> current = db.GetMedia(uuid);
  if (!converted.status.ok()) {
    if (current.ok()) {
      log::Line(log::Red(fmt::format("Refreshed expired failed: {}", PageOf(current.value()))));
      RecordFailure(uuid, converted.status.message());
    }
    return converted.status;
  }
  if (!current.ok()) return current.status();
  if (!converted.media) {
    log::Line(log::Red(fmt::format("Refreshed failed: {}", PageOf(current.value()))));
    RecordFailure(uuid, kParseFailedReason);
    return Status();
  }
  auto* fresh = std::get_if<rpc::MediaItem>(&*converted.media);
  if (fresh == nullptr) return Status();

  // Everything the download relies on stays: identity, place, target file,
  // thumbnail file, status and settings.
  return db.UpdateMedia(uuid, [&](Media& media) {
    const auto* now = std::get_if<rpc::MediaItem>(&media);
    if (now == nullptr) return false;
    rpc::MediaItem item = *fresh;
    item.meta.uuid = now->meta.uuid;
    item.meta.parent = now->meta.parent;
    item.meta.time = now->meta.time;
    item.meta.path = now->meta.path;
    item.meta.thumb_path = now->meta.thumb_path;
    KeepFileReservation(*now, item);
    item.status = now->status;
    item.settings = now->settings;
    item.__isset.settings = now->__isset.settings;
    if (item.__isset.settings) fixBySettings(item, converted.text);
    media = std::move(item);
    return true;
  });
}

}  // namespace strandway
