#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "strandway_types.h"

namespace strandway {

// The item record that the scheduler and a streamer share. Other tasks
// replace it (each newly saved copy of the record) or change its status while
// the streamer runs, so nobody changes the record in place: a reader takes the
// current copy and keeps a whole, consistent record for as long as it holds
// it; a writer puts a new copy in its place (a status change copies the
// record first). Thread-safe; not copyable.
class SharedMediaItem {
 public:
  explicit SharedMediaItem(rpc::MediaItem item);
  SharedMediaItem(const SharedMediaItem&) = delete;
  SharedMediaItem& operator=(const SharedMediaItem&) = delete;

  // The current record. Read it again for every use: the copy taken does not
  // follow later replacements.
  std::shared_ptr<const rpc::MediaItem> Get() const;
  // Puts `item` in place of the current record. A record that is
  // DOWNLOADING stays so when `item` says STOP or PENDING: copies saved
  // before the download began (the resolved record, say) reach the streamer
  // after it has been marked, and would take a running download out of the
  // scheduler's count. Pauses, ends and failures, and SetStatus, still change it.
  void Set(rpc::MediaItem item);

  std::string GetUUID() const;
  rpc::DownloaderStatus::type GetStatus() const;
  // The current record with `status`, in memory only; nothing is saved.
  void SetStatus(rpc::DownloaderStatus::type status);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const rpc::MediaItem> item_;  // guarded by mu_; never null
};

}  // namespace strandway
