#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "models/media.h"
#include "strandway_types.h"

// Records made from what is known of a web page: the resolver's JSON
// description (an item with its formats, a playlist of further pages, or an
// error), or just the page's address.
namespace strandway {

// What a resolver description converts to.
struct ConvertedMedia {
  // The item or the list; absent when the description names nothing, or on
  // error.
  std::optional<Media> media;
  // The list's items, in entry order; empty for an item.
  std::vector<rpc::MediaItem> items;
  // The description itself when it converted to a media; empty otherwise.
  std::string text;
  Status status;
};

// Converts the resolver's output. Unparsable text, an "error" member, and a
// required member that is missing or of the wrong type are errors (the text
// names the member); a description without "uuid" converts to nothing,
// without error.
ConvertedMedia YouToMedia(std::string_view text);

// The parts of the conversion, for a parsed top-level object, entry or
// format. Errors name the offending member.
Result<rpc::MediaMeta> YouToMediaMeta(const nlohmann::json& object);
Result<rpc::MediaItem> YouToMediaItem(const nlohmann::json& object);
Result<std::pair<rpc::MediaList, std::vector<rpc::MediaItem>>> YouToMediaList(
    const nlohmann::json& object);
Result<rpc::MediaMeta> YouEntryToMediaItem(const nlohmann::json& entry);
Result<rpc::MediaChunk> YouFormatToMediaChunk(const nlohmann::json& format);

// A bare item for a page that has not been resolved yet: a new identifier,
// the page address, the current time, empty maps and empty settings; filed
// under the root.
rpc::MediaItem UrlToMediaItem(const std::string& page_url);

// An empty list standing for `media` until it is stored in full: the same
// identifier and title, created now, with empty settings and no members.
rpc::MediaList MediaInitMediaList(const Media& media);

}  // namespace strandway
