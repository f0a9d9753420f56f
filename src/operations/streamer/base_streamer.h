#pragma once

#include <memory>
#include <string>

#include "operations/streamer/shared_media_item.h"
#include "operations/streamer/streamer.h"

namespace strandway {

// What every concrete streamer has in common: the shared record. A concrete
// streamer derives from it and adds Start and Pause; it reads every field it
// needs through Media() each time it needs it, never from a copy taken at
// start, so that replacements of the record reach it.
class BaseStreamer : public Streamer {
 public:
  // Takes `media` as its record; nothing is copied.
  explicit BaseStreamer(std::shared_ptr<SharedMediaItem> media);

  std::shared_ptr<SharedMediaItem> GetMedia() const override { return media_; }
  std::string GetUUID() const override { return media_->GetUUID(); }
  void SetMedia(const rpc::MediaItem& item) override { media_->Set(item); }

 protected:
  // The current record.
  std::shared_ptr<const rpc::MediaItem> Media() const { return media_->Get(); }

 private:
  const std::shared_ptr<SharedMediaItem> media_;
};

}  // namespace strandway
