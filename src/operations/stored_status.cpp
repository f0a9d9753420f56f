/*
 * Status changes run as callbacks inside UpdateMedia, which hands them the stored record and saves
 * it when they return true.
 */
#include "operations/stored_status.h"

#include <algorithm>

#include "models/media_database.h"

namespace strandway {

bool StatusIn(const Media& media, std::initializer_list<rpc::DownloaderStatus::type> statuses) {
  return std::find(statuses.begin(), statuses.end(), GetStatus(media)) != statuses.end();
}

bool SetStoredStatus(const std::string& uuid, rpc::DownloaderStatus::type status,
                     const std::function<bool(const Media& stored)>& when) {
  // Set only where the callback accepts the change, so a refusal yields false whatever status
  // UpdateMedia returns.
  bool changed = false;
  Status saved = GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
    if (when && !when(media)) return false;
    SetStatus(media, status);
    changed = true;
    return true;
  });
  return saved.ok() && changed;
}

void MarkFailed(Media& media, const std::string& reason) {
  SetStatus(media, rpc::DownloaderStatus::ERRORS);
  // A record without metadata gets the status but no reason. Filling the map directly does not
  // raise its presence flag, hence the explicit assignment.
  if (rpc::MediaMeta* meta = GetMeta(media)) {
    meta->extend_info["error"] = reason;
    meta->__isset.extend_info = true;
  }
}

Status RecordFailure(const std::string& uuid, const std::string& reason) {
  return GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
    MarkFailed(media, reason);
    return true;
  });
}

}  // namespace strandway
