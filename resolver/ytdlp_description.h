#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace strandway::resolver {

// The description the engine reads, made from what yt-dlp tells of a page
// (its --dump-single-json --flat-playlist output, `info`):
// - a playlist ("_type" "playlist") gives "entries", each entry's page
//   address in order, with its title (base64) when yt-dlp gives one;
// - a media gives "formats": every form the engine can download (http and
//   https files; HLS streams as protocol "m3u8" and DASH streams as "dash",
//   joined into MP4; never DRM), each with "extension", "url", "length",
//   "http_headers" and what is known of "vcodec", "acodec", "height", "tbr"
//   and "manifest_url". "best-format" is the default choice of
//   ChooseFormats (the best video): a video-only file with the audio-only
//   file in "audio-format" to be merged with it, its "extension" ".mp4" or
//   ".mkv" as the codecs allow; a combined file; or a stream, whose "url" is
//   then its master playlist or manifest. The chosen forms come first in
//   "formats", the others follow best first as yt-dlp ranks them. The
//   top-level "protocol" and "url" follow "best-format".
// The title is yt-dlp's; that of a page's single HTML5 video, which yt-dlp
// numbers "<page title> (1)", is the page's title.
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
