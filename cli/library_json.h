#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "library_view.h"
#include "transfer_tracker.h"

// The library and the configuration as the web front end's API gives them.
namespace strandway::cli {

// True when record `uuid` is in the library: each list from the root down
// to it names the next. A record the engine pushed before its list, and one
// whose list no longer names it (removed), is not.
bool InLibrary(const LibraryView& library, const std::string& uuid);

// True when the thumbnail file at `path` is there. A record names its
// thumbnail's path before the file is fetched, and keeps naming it should
// the file go.
bool ThumbnailOnDisk(const std::string& path);

// Record `uuid` (which must be known), `depth` lists below the root's
// members:
//   {"id", "parent", "list", "depth", "title", "page", "added", "status",
//    "resolving", "bytes", "length", "fraction", "speed", "eta", "error",
//    "path", "file", "thumbnail", "choice"}
// and, for a list, "entries": {"total", "finished", "failed"}. "choice" is
// what the download gives when not the best video (ChoiceText: "mp3",
// "m4a", "≤720p"), else empty. "status" is
// the status as shown ("RESOLVING" while the page is being resolved; for a
// list, as its entries tell it); "fraction" (0 to 1), "speed" (bytes a
// second) and "eta" (seconds) are null while unknown; "file" and
// "thumbnail" say whether /files/ID and /thumbnails/ID have something (a
// thumbnail once its file is there).
nlohmann::json RecordJson(const LibraryView& library, const TransferTracker& tracker,
                          const std::string& uuid, size_t depth,
                          std::chrono::steady_clock::time_point now);

// Every record in the library: the root's members newest first, each list
// followed by its members in the list's order, at any depth, each record
// once.
nlohmann::json RecordsJson(const LibraryView& library, const TransferTracker& tracker,
                           std::chrono::steady_clock::time_point now);

// `json` as compact text; bytes that are not UTF-8 (in a file name, say)
// become U+FFFD.
std::string JsonText(const nlohmann::json& json);

// {"movie_folder", "max_downloads", "output_format", "max_height"}.
nlohmann::json ConfigJson(const rpc::Configuration& config);

}  // namespace strandway::cli
