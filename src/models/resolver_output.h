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

// The extend_info entry of a chunk that says which stream of a merged pair
// it carries: the item is then a video-only file (chunks[0], "video") and
// an audio-only file (chunks[1], "audio"), downloaded apart and merged.
inline constexpr char kChunkRole[] = "role";
inline constexpr char kVideoRole[] = "video";
inline constexpr char kAudioRole[] = "audio";

// The member of an item's description that says where its title comes
// from: kTitleFromFileName when the resolver found only the name of a file
// (a direct media file, a feed's enclosure, a stream's playlist), which
// gives way to a title the item's list already gave it.
inline constexpr char kTitleFromMember[] = "title-from";
inline constexpr char kTitleFromFileName[] = "file-name";

// What a resolver description converts to.
struct ConvertedMedia {
  // The item or the list; absent when the description names nothing, or on
  // error.
  std::optional<Media> media;
  // The list's items, in entry order; empty for an item.
  std::vector<rpc::MediaItem> items;
  // The description itself when it converted to a media; empty otherwise.
  std::string text;
  // An item whose title is only its file's name (kTitleFromMember).
  bool title_from_file_name = false;
  Status status;
};

// Converts the resolver's output, one JSON object. Member names are
// case-sensitive, and a member whose value is null counts as absent.
//
// Text that does not parse, or a value other than an object, is an error
// (the parser's text for the former); null converts to nothing, and so does
// an object without "uuid". An "error" member makes its text the error. An
// object with "formats" converts to an item (YouToMediaItem), else one with
// "entries" to a list and its items (YouToMediaList), else to nothing. An
// item's kTitleFromMember, a text when present, sets title_from_file_name.
// On error there is no media and no text.
//
// Error texts name the offending value by its path from the top-level
// object: member names quoted as JSON writes them, joined with dots, array
// elements by index in brackets, followed by "is missing" or "is not" and
// the expected kind: `"best-format"."urls"[1] is not a string`. Inside
// "http_headers", "urls" and "entries", null is a value of the wrong kind.
//
// Prints the item's protocol on standard output (">>protocol: hls"), and
// GetAbsPath's line for a title that does not decode; logs nothing. Reads
// the text with ParseDescription, and gives the memory a large one took
// back to the system before it returns. Never throws; thread-safe.
ConvertedMedia YouToMedia(std::string_view text);

// The resolver's output as the conversion reads it: of the text, which must
// be JSON throughout, only the values the conversion looks at are kept,
// so that a description costs little more memory than those values,
// however large its text. Kept are "uuid", "title", "page", "error",
// "protocol", "thumbnail" and "url" of the top-level object; of
// "best-format" and "audio-format" their "http_headers", their "urls" up to
// the first element that is not a text, and the members
// YouFormatToMediaChunk reads with "extension" and the facts a form is
// chosen by ("vcodec", "acodec", "height", "tbr", "manifest_url",
// "has_drm"); of "formats" every object, with those same members (what
// fixBySettings chooses from); of "entries" each element's "page", up to
// the first element that is not an object. An object or array where the conversion reads a text or
// number is kept empty: only its kind is looked at, as is the kind of a top-level value that is not
// an object. Text that does not parse gives the parser's error. Never throws; thread-safe.
Result<nlohmann::json> ParseDescription(std::string_view text);

// The parts of the conversion, for a parsed top-level object, entry or
// format; a value that is not an object has no members. Errors name the
// offending member by its path from the object given.
//
// Metadata of the top-level object: "uuid", "title" (base64, kept as it is)
// and "page", all required; created now, with empty extend_info and
// http_headers maps present.
Result<rpc::MediaMeta> YouToMediaMeta(const nlohmann::json& object);
// An item from the top-level object: protocol ("http" when absent or
// empty), thumbnail (for pages of the video site the site's default image
// beside it), manifest from "url" for the protocol "hls" in any letter case,
// and from the required "best-format" object its extension, HTTP headers
// and chunks (one per address of "urls", else one for "url", else none).
// An "audio-format" object adds its chunk after the best format's one
// chunk, the two with the roles kVideoRole and kAudioRole, and the headers
// the best format does not set; with a best format of no or several chunks
// it is an error.
// The file's path is proposed with GetAbsPath; the item has status STOP and
// no download settings.
Result<rpc::MediaItem> YouToMediaItem(const nlohmann::json& object);
// A list from the top-level object and one item per "entries" element, in
// order, filed under the list; an entry whose "page" an earlier one has is
// left out. The list's folder is the first of GetAbsPath, then that path
// with 1, 2, ... appended (NumberedCandidates: a name too long is cut to
// fit), that is free (FindFreePath); it is neither made nor reserved. Fails
// when no free folder is found.
Result<std::pair<rpc::MediaList, std::vector<rpc::MediaItem>>> YouToMediaList(
    const nlohmann::json& object);
// Metadata of a playlist entry: a new identifier, its "page", its "title"
// (base64, as the list gives it; empty when it gives none), created now,
// empty maps present.
Result<rpc::MediaMeta> YouEntryToMediaItem(const nlohmann::json& entry);
// The chunk of a format: "url", and "length" read as a decimal integer (an
// optional sign and digits, nothing else: other text gives 0, a number
// beyond the 64-bit range the nearer limit). The protocols "rtmp" and
// "rtmpe" add "app", "playpath" and "port" to its extend_info, the port
// truncated toward zero to an integer (saturated to the 64-bit range).
Result<rpc::MediaChunk> YouFormatToMediaChunk(const nlohmann::json& format);

// A bare item for a page that has not been resolved yet: a new identifier,
// the page address, the current time, empty maps and empty settings; filed
// under the root.
rpc::MediaItem UrlToMediaItem(const std::string& page_url);

// An empty list standing for `media` until it is stored in full: the same
// identifier and title, created now, with empty settings and no members.
rpc::MediaList MediaInitMediaList(const Media& media);

}  // namespace strandway
