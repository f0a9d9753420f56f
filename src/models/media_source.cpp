/*
 * Forwards each read to the global database or configuration, keeping no copy.
 */
#include "models/media_source.h"

#include <memory>

#include "models/config_manager.h"
#include "models/media_database.h"

namespace strandway {
namespace {

class Library : public MediaSource {
 public:
  Result<Media> GetMedia(const std::string& uuid) const override {
    return GetMediaDatabase().GetMedia(uuid);
  }
  std::string MoviePath() const override {
    // The shared pointer keeps this configuration alive while the path is copied.
    std::shared_ptr<const rpc::Configuration> config = GetConfigManager().GetConfiguration();
    return config ? config->movie_path : "";
  }
};

}  // namespace

const MediaSource& LibraryMediaSource() {
  // Never deleted, so the reference stays valid during static destruction too.
  static const auto* source = new Library();
  return *source;
}

}  // namespace strandway
