#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status.h"
#include "strandway_types.h"

// Records of the media library: items (one downloadable media) and lists
// (playlists and folders holding the identifiers of further records).
namespace strandway {

// One record of the library, an item or a list. A value: copies are
// independent, and nothing stored changes until a record is saved.
using Media = std::variant<rpc::MediaItem, rpc::MediaList>;

// The identifier of the root list.
inline constexpr char kRootId[] = "";

// New records with their metadata and settings present (the generated
// setters leave the presence flags down, and a record without them cannot be
// written).
rpc::MediaItem NewMediaItem();
rpc::MediaList NewMediaList();
// The root list: empty identifier, title "Root", no members, status STOP.
rpc::MediaList NewMediaListRoot();

bool IsList(const Media& media);
// True when the item has been resolved and can be downloaded: it has a title
// and at least one chunk.
bool IsParsed(const rpc::MediaItem& item);
// An item is never a playlist.
bool IsPlayList(const rpc::MediaItem& item);
// The record's metadata, or null when it has none.
const rpc::MediaMeta* GetMeta(const Media& media);
rpc::MediaMeta* GetMeta(Media& media);
// The record's identifier; empty (the root's) when it has no metadata.
const std::string& GetUUID(const Media& media);
rpc::DownloaderStatus::type GetStatus(const Media& media);
// True for a download whose file is complete: FINISHED, or CONVERTED when
// the download was converted after (to an audio file).
bool IsDone(rpc::DownloaderStatus::type status);
void SetStatus(Media& media, rpc::DownloaderStatus::type status);

// Appends `uuid` to the list's members unless it is already there.
void AddItem(rpc::MediaList& list, const std::string& uuid);
// Removes the first occurrence of `uuid`, keeping the order of the rest.
void RemoveItem(rpc::MediaList& list, const std::string& uuid);

// One Media per item, in the same order.
std::vector<Media> MuxMediaArray(const std::vector<rpc::MediaItem>& items);
// Splits a mixed list into its lists and its items, each in the given order.
std::pair<std::vector<rpc::MediaList>, std::vector<rpc::MediaItem>> DemuxMediaArray(
    const std::vector<Media>& medias);

// The stored form: a MessagePack map keyed by field name ("Meta", "Items",
// "Status", ...), so that a stored item decodes as a list. Records without
// metadata or settings are refused.
Result<std::string> ToBinary(const rpc::MediaItem& item);
Result<std::string> ToBinary(const rpc::MediaList& list);
Result<std::string> ToBinary(const Media& media);
// Fill the record from a stored form: fields the stored form names replace
// the record's, others keep their values, names the record lacks are
// skipped. On error the record may be partly filled.
Status FromBinary(std::string_view bytes, rpc::MediaItem* item);
Status FromBinary(std::string_view bytes, rpc::MediaList* list);
Status FromBinary(std::string_view bytes, rpc::MediaMeta* meta);
// A stored form as the record it holds: every record reads as a list, and
// its metadata's flag tells whether it is one.
Result<Media> MediaFromBinary(std::string_view bytes);
// The status of a stored form, read without reading the rest of the record;
// an error when the bytes are no stored record or name no status.
// `names_items`, when given, is set when the record is a map that has an
// "Items" field, as every stored list has.
Result<rpc::DownloaderStatus::type> StatusFromBinary(std::string_view bytes,
                                                     bool* names_items = nullptr);
// The members a stored list names, as views into `bytes`, read without
// reading the rest of the record; none when it has no "Items". An error
// where reading the whole record would find the bytes no stored record or
// its "Items" not a list of texts.
Result<std::vector<std::string_view>> ItemsFromBinary(std::string_view bytes);

}  // namespace strandway

namespace strandway::rpc {
// A record as an item of a log line. It lives beside the records, where the
// logger finds it for the variant.
std::string ToLogText(const Media& media);
}  // namespace strandway::rpc
