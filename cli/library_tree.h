#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "library_view.h"

namespace strandway::cli {

// The size of the file at a path (of a folder: of the files in it together),
// nothing when there is none.
using SizeOnDisk = std::function<std::optional<int64_t>(const std::string& path)>;

// Reads the sizes from the file system (the engine runs on this machine).
// A folder's files named from kJoinOutputName on are left out.
std::optional<int64_t> FileSizeOnDisk(const std::string& path);

// The largest share a file that is not whole is shown with: 99.9 %.
inline constexpr double kMostShareNotWhole = 0.999;

// The bytes of the item's download on disk: its file, its unfinished file
// ("<path>.part", of which a download in parts holds only what it wrote),
// or its segment folder, whichever holds the most.
int64_t ItemBytesOnDisk(const rpc::MediaItem& item, const SizeOnDisk& size_on_disk);
// The share of `length` that `bytes` on disk make, at most
// kMostShareNotWhole: for a download that is not whole; 0 while either is
// unknown.
double ShareOnDisk(int64_t bytes, int64_t length);

// The library as a table, one line a record, lists before their members with
// the members drawn as a tree in the title column:
//
//   ID        STATUS                 SIZE  TITLE        PATH
//   1a2b3c4d  FINISHED           61.7 MiB  demo         /srv/media/demo.mp4
//   9f8e7d6c  DOWNLOADING        30.0 MiB  Talks/       /srv/media/Talks
//   5e6f7a8b  DOWNLOADING 42.0%  20.0 MiB  |-- Opening  /srv/media/Talks/Opening.mp4
//   0a1b2c3d  ERRORS                    -  `-- Keynote  error: The server answered 404 ...
//
// A library where some record asks for something else than the best video
// has a column GIVES after SIZE, saying what each such record gives ("mp3",
// "m4a", "≤720p"; see ChoiceText). An item's size is its length once known, else the size of its
// file; a failed item's is what is on disk, followed by " of " and its length when that is known
// and differs ("1.0 MiB of 20.0 MiB"); a list's is the sum of its items'. An item's share on disk
// (ShareOnDisk, never 100 %) follows the status of a download under way, paused, or stopped part
// way. An item whose page is being resolved shows RESOLVING; a
// record that failed shows its error in place of its path. Titles are cut to `title_width` columns,
// and the columns stay aligned whatever the titles' characters. Empty text for an empty library.
std::string RenderLibrary(const LibraryView& library, const SizeOnDisk& size_on_disk,
                          size_t title_width = 40);

// How the items below a list (at any depth) stand.
struct EntryTally {
  size_t total = 0;
  size_t finished = 0;
  size_t failed = 0;
  size_t active = 0;  // pending or downloading
  size_t paused = 0;
};
EntryTally TallyEntries(const LibraryView& library, const std::string& list_uuid);

// A list's status as its entries tell it: the engine keeps the status a
// list got when it was queued, DOWNLOADING long after every entry has
// ended. `stored` is that status.
std::string ListStatusName(rpc::DownloaderStatus::type stored, const EntryTally& tally);

// The status of record `uuid` (which must be known) as the table names it,
// without its figures: ShownStatus of an item, ListStatusName of a list (whose
// entries' records tell it only once they have arrived).
std::string RecordStatusName(const LibraryView& library, const std::string& uuid);

// The first member of the root list, in the list's order, whose page address
// is `page` (the same text: addresses are compared as the commands made
// them, so that "/a" and "/a/" are two pages); nothing when no member has it
// or the root list has not arrived. Members whose records have not arrived
// are not known to hold it. Entries of lists do not count: a page added on
// its own is a download of its own even when a playlist also holds it.
std::optional<std::string> TopLevelWithPage(const LibraryView& library, const std::string& page);

// The line that ends the table when downloads are stopped (as the engine
// leaves those it was running when it ended), saying how to resume them;
// empty when none is.
std::string StoppedHint(const LibraryView& library);

}  // namespace strandway::cli
