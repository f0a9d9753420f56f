#pragma once

#include <string>

#include "base/status.h"
#include "models/media.h"

namespace strandway {

// Where the path and flattening operations of records find the records
// around them and the library's folder. The engine uses LibraryMediaSource;
// other sources serve tests and tools. Implementations must allow calls from
// several tasks at once.
class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // The record stored under `uuid`; the root list under the empty text.
  virtual Result<Media> GetMedia(const std::string& uuid) const = 0;
  // The configured movie folder, exactly as configured; empty when there is
  // no configuration yet.
  virtual std::string MoviePath() const = 0;
};

// The process-wide media database and configuration.
const MediaSource& LibraryMediaSource();

}  // namespace strandway
