#pragma once

#include <string>

#include "strandway_types.h"

// Records made from what is known of a web page.
namespace strandway {

// A bare item for a page that has not been resolved yet: a new identifier,
// the page address, the current time, empty maps and empty settings; filed
// under the root.
rpc::MediaItem UrlToMediaItem(const std::string& page_url);

}  // namespace strandway
