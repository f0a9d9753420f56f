#include "models/media_database.h"

namespace strandway {

Status MediaDatabase::Serve() { return Status(); }

void MediaDatabase::Stop() {}

MediaDatabase& GetMediaDatabase() {
  static auto* database = new MediaDatabase();
  return *database;
}

}  // namespace strandway
