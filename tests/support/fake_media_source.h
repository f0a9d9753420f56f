#pragma once

#include <map>
#include <string>
#include <utility>

#include "models/media.h"
#include "models/media_source.h"

namespace strandway::testing {

// A library held in memory: records by UUID and a movie folder. Looking up
// an identifier it does not hold fails as the media database does.
class FakeMediaSource : public MediaSource {
 public:
  explicit FakeMediaSource(std::string movie_path = "") : movie_path_(std::move(movie_path)) {}

  Result<Media> GetMedia(const std::string& uuid) const override {
    auto it = records_.find(uuid);
    if (it == records_.end()) return Status::Error("Media doesn't exist in Database");
    return it->second;
  }
  std::string MoviePath() const override { return movie_path_; }

  // Stores `record` under its own UUID.
  void Put(Media record) {
    std::string uuid = GetUUID(record);
    records_.insert_or_assign(std::move(uuid), std::move(record));
  }

 private:
  std::string movie_path_;
  std::map<std::string, Media> records_;
};

}  // namespace strandway::testing
