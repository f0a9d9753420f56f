#pragma once

#include <vector>

#include "models/media.h"
#include "models/media_source.h"

// The items under a record.
namespace strandway {

// A copy of the item.
std::vector<rpc::MediaItem> Flatten(const rpc::MediaItem& item);

// Every item under the list at any depth, depth first in the order of the
// lists' members, as fresh copies read from `source`. Lists never appear in
// the result. A member that cannot be read is skipped, as is a list that
// holds itself, directly or further down, when it comes round again.
std::vector<rpc::MediaItem> Flatten(const rpc::MediaList& list,
                                    const MediaSource& source = LibraryMediaSource());

std::vector<rpc::MediaItem> Flatten(const Media& media,
                                    const MediaSource& source = LibraryMediaSource());

}  // namespace strandway
