#pragma once

#include <map>
#include <string>
#include <vector>

namespace strandway::testing {

// Everything below `root`, by path relative to it: a file with its bytes (one
// over 1 MiB with its size and time of writing), a folder, a link with its
// target (never followed). The folders in `skipped`
// (absolute paths) are left out with all they hold. Two snapshots compare
// equal when nothing below `root` outside them was created, changed or
// removed.
std::map<std::string, std::string> TreeSnapshot(const std::string& root,
                                                const std::vector<std::string>& skipped = {});

}  // namespace strandway::testing
