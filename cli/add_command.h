#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console.h"
#include "download_choice.h"
#include "library_view.h"
#include "session.h"

namespace strandway::cli {

struct AddOptions {
  // Web addresses, as AddressesToAdd makes them.
  std::vector<std::string> urls;
  // Shows the downloads' progress until each has finished or failed.
  bool wait = false;
  // What the downloads give; nothing named: the engine's configured default.
  DownloadChoice choice;
  // Adds a page even when a member of the root list already has it.
  bool again = false;
};

// What an addition does with each address: those to add, and for each
// address that a member of the root list already has (TopLevelWithPage),
// unless `again`, the line that says so instead: "Already in the library:
// ID TITLE (STATUS)", the identifier as `ls` shortens it and the status as it
// names it. An address named again in the same addition is added once
// ("Named twice: URL is added once"), unless `again`.
struct AdditionPlan {
  std::vector<std::string> to_add;
  std::vector<std::string> held;
};
AdditionPlan PlanAddition(const LibraryView& library, const std::vector<std::string>& urls,
                          bool again);

// `strandway add URL...`: says of each page that a member of the root list
// already has that it is in the library (PlanAddition), and adds each other
// page to the library, learns the new
// record's identifier from the engine's push, gives it the addition's choice
// (SettingsFor: the one named, else the configured default), asks for the
// page to be resolved with it, and queues the download once it is (a resolved top-level item
// takes the root list's status, so it is queued explicitly; a page that
// resolves into a playlist queues the playlist). Without `wait` it ends once
// every page is queued or has failed; with it, once every download has
// finished or failed, each of a playlist's entries shown under the
// playlist's title from the moment its record arrives. Returns the exit
// status: 0 when every download added finished (or was converted), and when
// every page was in the library already.
int RunAdd(Session& session, const AddOptions& options, Console& console);

// The addresses to hand to the engine for those the user typed (see
// WebAddress; a file on this machine is refused too), or nothing once `err`
// has been told why each refused one was refused: the command then adds
// none, so that a typing error in one address does not leave the others
// added.
std::optional<std::vector<std::string>> AddressesToAdd(const std::vector<std::string>& typed,
                                                       std::ostream& err);

}  // namespace strandway::cli
