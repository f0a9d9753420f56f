#pragma once

#include <memory>
#include <string>

#include "operations/streamer/shared_media_item.h"
#include "strandway_types.h"

namespace strandway {

// One download task for one media item. The stream scheduler keeps an
// ordered list of streamers and talks to them only through this interface.
//
// Start is called from the scheduler's passes, one at a time. Pause, SetMedia,
// GetMedia and GetUUID may be called from any task at any moment, Start of
// the same streamer included, and must not wait for a download to end.
class Streamer {
 public:
  virtual ~Streamer() = default;

  // The record this streamer downloads, shared with the scheduler, which
  // reads and changes its status: the same object for the streamer's whole
  // life. Never null.
  virtual std::shared_ptr<SharedMediaItem> GetMedia() const = 0;
  // The record's identifier.
  virtual std::string GetUUID() const = 0;
  // Stops downloading. Returns at once; a streamer that does not download
  // ignores it.
  virtual void Pause() = 0;
  // Replaces the record with a newer copy of the same record: refreshed
  // addresses, a reported length or a changed status reach a running download
  // this way.
  virtual void SetMedia(const rpc::MediaItem& item) = 0;
  // Begins or resumes downloading. A streamer that is downloading already
  // must not begin a second transfer of the same item.
  virtual void Start() = 0;
};

}  // namespace strandway
