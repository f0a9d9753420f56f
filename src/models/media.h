#pragma once

#include <variant>

#include "strandway_types.h"

namespace strandway {

// A record of the media library: one downloadable item or a list.
using Media = std::variant<rpc::MediaItem, rpc::MediaList>;

}  // namespace strandway
