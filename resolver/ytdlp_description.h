#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace strandway::resolver {

// The description the engine reads, made from what yt-dlp tells of a page
// (its --dump-single-json --flat-playlist output, `info`):
// - a playlist ("_type" "playlist") gives "entries", each entry's page
//   address in order;
// - a media gives "formats": the ones the engine can download (http and
//   https files; HLS streams as protocol "m3u8", joined into MP4), best
//   first, each with "extension", "url", "length" and "http_headers";
//   "best-format" is the best with both video and audio (highest, then
//   fastest; a file before a stream of the same height; unknown codecs count
//   as both), else the best audio-only one, else the best video-only one,
//   and the top-level "protocol" and "url" follow it.
// A page with nothing the engine can download gives an "error". `page` is
// the address asked for; `uuid` the description's identity.
nlohmann::json DescribeYtDlpInfo(const nlohmann::json& info, const std::string& page,
                                 const std::string& uuid);

// yt-dlp's output parsed with only the members DescribeYtDlpInfo reads, in
// any object, and "http_headers" whole: the description made from it is
// the one made from the whole document, while the fragment lists,
// subtitles and the like that fill most of a large output are never kept
// (a whole document costs many times its text in memory). Text that is
// not JSON gives a discarded value, as nlohmann::json::parse without
// exceptions does.
nlohmann::json ParseYtDlpInfo(std::string_view output);

}  // namespace strandway::resolver
