#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "strandway_types.h"
#include "web_action.h"

// What the web page sends to the API, checked.
namespace strandway::cli {

// The action that a POST to /api/`name` asks for, read from its JSON body:
//
//   add       {"addresses": "one per line" (or a list),
//              "format": "Mp4"|"Mp3"|"M4a", "max_height": lines (0: the best),
//              "again": true|false}
//             format and max_height are optional: the configured default
//             then (an audio format has no cap; a cap alone is a video);
//             "again" adds too an address the library has already
//   start, pause, refresh, open
//             {"ids": ["..."]}
//   remove    {"ids": ["..."], "files": true|false}
//   settings  {"movie_folder": "/absolute/path", "max_downloads": 1..1000,
//              "output_format": "Mp4"|"Mp3"|"M4a", "max_height": lines}, any of
//              them
//
// A refusal says what is wrong; every address is checked as `strandway add`
// checks it, and one refused address refuses the whole addition. `config`
// is the engine's configuration, when known.
Result<WebAction> ParseAction(std::string_view name, const std::string& body,
                              const std::optional<rpc::Configuration>& config);

}  // namespace strandway::cli
