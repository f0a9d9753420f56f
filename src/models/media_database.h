#pragma once

#include <string>

#include "base/observable.h"
#include "base/servable.h"
#include "base/status.h"
#include "models/media.h"

namespace strandway {

// The media library: records kept under their identifiers in the store in
// the working directory, and the one publisher of media events.
class MediaDatabase : public Servable {
 public:
  MediaDatabase() = default;
  MediaDatabase(const MediaDatabase&) = delete;
  MediaDatabase& operator=(const MediaDatabase&) = delete;

  Status Serve() override;
  void Stop() override;
  std::string Name() const override { return "MediaDatabase"; }

  // The record stored under `uuid` (the root list under the empty text).
  Result<Media> GetMedia(const std::string& uuid);

  // The observers told of every added, updated and removed record.
  Observable& Observers() { return observers_; }

 private:
  Observable observers_;
};

MediaDatabase& GetMediaDatabase();

}  // namespace strandway
