#include "models/media_database.h"

namespace strandway {

Status MediaDatabase::Serve() { return Status(); }

void MediaDatabase::Stop() {}

Result<Media> MediaDatabase::GetMedia(const std::string& /*uuid*/) {
  return Status::Error("Media doesn't exist in Database");
}

MediaDatabase& GetMediaDatabase() {
  static auto* database = new MediaDatabase();
  return *database;
}

}  // namespace strandway
