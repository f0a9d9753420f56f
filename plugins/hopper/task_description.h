#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace strandway::hopper {

// What the engine hands over for one segmented stream: the playlist, the file
// to make, the HTTP headers to send, and which variant to take.
struct TaskDescription {
  std::string uuid;
  std::string url;       // the playlist's address
  std::string path;      // the file to make
  std::string page_url;  // the page the stream was found on
  std::string bitrate;   // "middle", "best" or "worst"
  std::map<std::string, std::string> headers;
};

// Reads the engine's JSON text: {"headers": {...} or null, "pageurl",
// "path", "selection": {"bitrate"}, "url", "uuid"}. Fails for text that is
// not such an object, or one without a uuid, url or path; headers whose
// values are not strings are left out, as are names or values holding a
// line break, which would split the request.
Result<TaskDescription> ParseTaskDescription(std::string_view json);

}  // namespace strandway::hopper
