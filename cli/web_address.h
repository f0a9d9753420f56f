#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace strandway::cli {

// The address `strandway add` hands to the engine for `text` as the user
// typed it, or a refusal that explains itself.
//
// Only web addresses are taken: "http://" and "https://" (the scheme in any
// case). A text without "://" that begins with a host ("example.org/a.mp4",
// "localhost:8000/x", "127.0.0.1:8001/clip.mp4", "[::1]/x", any name
// followed by a port) gets "http://" in front; other schemes ("file://",
// "ftp://") and texts that name no host ("hello", "clip.mp4", "/tmp/a.mp4")
// are refused. Blanks around the text are dropped. In the path, query and
// fragment, blanks, control characters, bytes beyond ASCII and the
// characters an address may not hold are percent-encoded; a "%" that begins
// no escape becomes "%25", so escapes already there are kept. The host is
// left as it is (a server's name in UTF-8 stays readable), but may hold no
// blank.
Result<std::string> WebAddress(std::string_view text);

}  // namespace strandway::cli
