#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "library_view.h"
#include "push.h"
#include "session.h"

namespace strandway::cli {

// The lines `strandway watch` prints for one push, without the time in
// front: one for each record, report, configuration or connection change it
// carries. `library` names the record a report is about.
//
//   item      1a2b3c4d  DOWNLOADING  demo  61.7 MiB  /srv/media/demo.mp4
//   progress  1a2b3c4d  42.0%
std::vector<std::string> WatchLines(const Push& push, const LibraryView& library);

// `strandway watch`: prints every push as it arrives, with the local time in
// front, until Ctrl+C (exit status 0) or until the engine stops (3).
int RunWatch(Session& session, Console& console);

}  // namespace strandway::cli
