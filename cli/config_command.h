#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console.h"
#include "session.h"

namespace strandway::cli {

// The settings `strandway config` changes; those left empty keep their
// value.
struct ConfigOptions {
  std::optional<std::string> movie_folder;
  std::optional<int64_t> max_downloads;
  std::optional<std::string> output_format;
  std::optional<int32_t> max_height;  // 0: the best there is
};

// `strandway config`: shows the engine's configuration, or changes the given
// settings (keeping the others) and shows the configuration the engine then
// pushes. A relative movie folder is taken from the command's working
// folder; one that exists but is no folder is refused before anything is
// sent. The movie folder is shown as the absolute path downloads go to
// (see FolderInForce). Returns the exit status.
int RunConfig(Session& session, const ConfigOptions& options, Console& console);

}  // namespace strandway::cli
