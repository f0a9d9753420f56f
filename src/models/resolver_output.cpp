#include "models/resolver_output.h"

#include "models/media.h"
#include "models/media_time.h"
#include "utils/platform/platform.h"

namespace strandway {

rpc::MediaItem UrlToMediaItem(const std::string& page_url) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = platform::NewUUID();
  item.meta.page = page_url;
  item.meta.time = LocalTimeNow();
  return item;
}

}  // namespace strandway
