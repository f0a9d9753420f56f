#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "http_probe.h"

namespace strandway::resolver {

// The description of one page in the form the engine reads from its
// resolver: a JSON object with "uuid" (`uuid`), and either the media (title
// as base64, "page", "protocol", "url", "best-format" and "formats") or an
// "error" text meant for the user. Handles addresses of media files and of
// HLS playlists; a web page, an error answer or an unreachable server gives
// an error description. Never fails.
nlohmann::json DescribePage(const std::string& page, const std::string& uuid,
                            const HttpProbe& probe);

// The description that carries only `error`.
nlohmann::json ErrorDescription(const std::string& page, const std::string& uuid,
                                const std::string& error);

}  // namespace strandway::resolver
