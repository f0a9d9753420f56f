/*
 * Swaps whole immutable records behind one mutex, held only while a pointer is copied or replaced.
 * GetUUID and GetStatus each take their own snapshot through Get, so two calls in a row may see
 * different records.
 */
#include "operations/streamer/shared_media_item.h"

#include <utility>

namespace strandway {

SharedMediaItem::SharedMediaItem(rpc::MediaItem item)
    : item_(std::make_shared<const rpc::MediaItem>(std::move(item))) {}

std::shared_ptr<const rpc::MediaItem> SharedMediaItem::Get() const {
  std::lock_guard lock(mu_);
  return item_;
}

void SharedMediaItem::Set(rpc::MediaItem item) {
  std::lock_guard lock(mu_);
  // The check and the swap share one lock, so no status change can slip in between.
  if (item_->status == rpc::DownloaderStatus::DOWNLOADING &&
      (item.status == rpc::DownloaderStatus::STOP ||
       item.status == rpc::DownloaderStatus::PENDING)) {
    item.status = rpc::DownloaderStatus::DOWNLOADING;
  }
  item_ = std::make_shared<const rpc::MediaItem>(std::move(item));
}

std::string SharedMediaItem::GetUUID() const { return Get()->meta.uuid; }

rpc::DownloaderStatus::type SharedMediaItem::GetStatus() const { return Get()->status; }

void SharedMediaItem::SetStatus(rpc::DownloaderStatus::type status) {
  std::lock_guard lock(mu_);
  // Copied under the lock; otherwise a record stored by Set meanwhile would be lost.
  auto changed = std::make_shared<rpc::MediaItem>(*item_);
  changed->status = status;
  item_ = std::move(changed);
}

}  // namespace strandway
