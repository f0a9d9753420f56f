#pragma once

#include <string>

#include "library_view.h"

namespace strandway::cli {

// The library as a table, one line a record, lists before their members with
// the members drawn as a tree in the title column:
//
//   ID        STATUS        SIZE  TITLE           PATH
//   1a2b3c4d  FINISHED  61.7 MiB  demo            /srv/media/demo.mp4
//   9f8e7d6c  PENDING          -  Talks           /srv/media/Talks
//   0a1b2c3d  ERRORS           -  `-- Keynote     error: The server answered 404 ...
//
// An item's size is its length once known; a list's is the sum of its items'.
// A record that failed shows its error in place of its path. Titles are cut
// to `title_width` characters. Empty text for an empty library.
std::string RenderLibrary(const LibraryView& library, size_t title_width = 40);

}  // namespace strandway::cli
