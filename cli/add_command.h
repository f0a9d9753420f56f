#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "session.h"

namespace strandway::cli {

struct AddOptions {
  std::vector<std::string> urls;
  // Shows the downloads' progress until each has finished or failed.
  bool wait = false;
};

// `strandway add URL...`: adds each page to the library, learns the new
// record's identifier from the engine's push, asks for the page to be
// resolved, and queues the download once it is (a resolved top-level item
// takes the root list's status, so it is queued explicitly; a page that
// resolves into a playlist queues the playlist). Without `wait` it ends once
// every page is queued or has failed; with it, once every download has
// finished or failed. Returns the exit status: 0 when nothing failed.
int RunAdd(Session& session, const AddOptions& options, Console& console);

// True for a text that can stand for a web page: "scheme://" and more, the
// scheme made of letters, digits, "+", "-" and ".", beginning with a letter.
bool LooksLikeAddress(const std::string& text);

}  // namespace strandway::cli
