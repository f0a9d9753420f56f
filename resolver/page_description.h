#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "http_probe.h"

namespace strandway::resolver {

// Reads a web page's media (yt-dlp's JSON of it); a failure's message is
// meant for the user.
using WebPageReader = std::function<Result<nlohmann::json>(const std::string& page)>;

// The description of one page in the form the engine reads from its
// resolver: a JSON object with "uuid" (`uuid`), and either the media (title
// as base64, "page", "protocol", "url", "best-format" and "formats"), a
// playlist ("entries"), or an "error" text meant for the user. Addresses of
// media files (by their media type, or an untyped answer by its file name),
// of HLS playlists and of DASH manifests (protocol "m3u8" or "dash") are
// described here, named after their files, which "title-from" "file-name"
// says; any other answer (a web page, a feed, any text) is what
// `read_web_page` tells of it. An error answer or an unreachable server
// gives an error description. Never fails.
nlohmann::json DescribePage(const std::string& page, const std::string& uuid,
                            const HttpProbe& probe, const WebPageReader& read_web_page);

// The description that carries only `error`.
nlohmann::json ErrorDescription(const std::string& page, const std::string& uuid,
                                const std::string& error);

}  // namespace strandway::resolver
