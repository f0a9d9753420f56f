/*
 * Loads the library through the session, then prints its table and any hint about stopped
 * downloads, or how to add a page when the table is empty; a failed load alone gives kExitFailed.
 */
#include "list_command.h"

#include "library_tree.h"

namespace strandway::cli {

int RunList(Session& session, Console& console) {
  if (Status loaded = session.LoadLibrary(); !loaded.ok()) {
    console.err << "strandway: " << loaded.message() << "\n";
    return kExitFailed;
  }
  const std::string table = RenderLibrary(session.library(), FileSizeOnDisk);
  if (table.empty()) {
    console.out << "The library is empty. Add a page with: strandway add URL\n";
  } else {
    console.out << table;
    const std::string hint = StoppedHint(session.library());
    if (!hint.empty()) console.out << "\n" << hint << "\n";
  }
  console.out.flush();
  return kExitOk;
}

}  // namespace strandway::cli
