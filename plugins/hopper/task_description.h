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
  int max_height = 0;    // the most lines of video wanted; 0: no cap
  std::string audio;     // "mp3" or "m4a": the audio alone, converted; empty: the video
  std::string title;     // written into the file made; may be empty
  std::map<std::string, std::string> headers;
};

// Reads the engine's JSON text: {"headers": {...} or null, "pageurl",
// "path", "selection": {"bitrate", "height"}, "audio", "url", "uuid"}; the
// height (a number, or a number as text) and "audio" are read inside
// "selection" or beside it, and an "audio" other than "mp3" or "m4a" is
// refused. Fails for text that is
// not such an object, or one without a uuid, url or path; headers whose
// values are not strings are left out, as are names or values holding a
// line break, which would split the request.
Result<TaskDescription> ParseTaskDescription(std::string_view json);

}  // namespace strandway::hopper
