#pragma once

#include "console.h"
#include "session.h"

namespace strandway::cli {

// `strandway ls`: the whole library as a tree of lists and items with their
// status, size and path (see RenderLibrary), and a hint when downloads are
// stopped. Returns the exit status.
int RunList(Session& session, Console& console);

}  // namespace strandway::cli
