#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/resolver_output.h"
#include "strandway_types.h"

// Resolved pages entering the library: a stored record (a bare one for a
// page address, or an older resolution) is replaced by what its page now
// describes. The record keeps its identity, creation time, place and
// download settings; it gets a target path on disk that nothing else has.
// The library's observers hear of the result; nothing is sent from here.
namespace strandway {

// Resolves one page with the resolver. A resolver that fails gives no media
// and no error; a description that does not convert gives the conversion's
// error.
ConvertedMedia PageToMedia(const std::string& page_url);

// Adapts an item to its download settings by choosing again, with
// ChooseFormats, among the formats that the page's description `json`
// lists. The output formats "Mp3" and "M4a" ask for the audio only: the
// extension becomes ".mp3" or ".m4a" and the chunk is the chosen audio form's
// (the first ".m4a" one among equals), in place of the first chunk (all
// chunks, for a pair to be merged or a stream). A height cap with any other
// output format replaces the chunks, extension and protocol by the form or
// pair chosen within the cap. An item of a stream (HLS, DASH) only takes
// the audio extension: the plug-in chooses with the record's choice. The
// best video (no cap), a description without formats, text that is not
// JSON and a chosen form without address change nothing more.
rpc::MediaItem& fixBySettings(rpc::MediaItem& item, std::string_view json);

// The target file of a new item: the first free one (ChooseFreePath) of the
// item's GetAbsPath and the names numbered from it before the extension
// (Title.mp4, Title1.mp4, Title2.mp4: NumberedCandidates), each cut at a
// character to leave room for the files a download keeps beside it; created
// empty, which reserves it for this item only; a download resumes into
// nothing else. Fails, making nothing, when no free file is found or the
// file would lie outside the movie folder (CheckInside: the error names it).
Result<std::string> ReserveItemPath(const rpc::MediaItem& item);

// Merges a resolved item into the stored record `uuid` and saves it; the
// item gets a free target file (ReserveItemPath) and the status its parent
// list implies. With `title_from_file_name` (the resolver found only a
// file's name: ConvertedMedia), a title the stored record has (the one its
// list gave it) stays. Fails, storing nothing, when the record does not exist
// or no target file is reserved.
Status HandleMediaItem(const std::string& uuid, rpc::MediaItem item, std::string_view json,
                       bool title_from_file_name = false);

// Merges a resolved list and its items into the stored record `uuid`: the
// list gets a free folder path inside its parent's folder (Music, Music1,
// Music2: created later, by the downloads), the items are stored under it.
// Fails, storing nothing, only when the record does not exist or no free
// folder is found inside the movie folder.
Status HandleMediaList(const std::string& uuid, rpc::MediaList list,
                       std::vector<rpc::MediaItem> items);

}  // namespace strandway
