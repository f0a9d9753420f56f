#pragma once

#include <optional>
#include <string>
#include <vector>

namespace strandway::testing {

// What ffprobe tells about a media file.
struct MediaProbe {
  std::string format;                     // ffprobe's format name: "mov,mp4,m4a,3gp,3g2,mj2"
  double duration = 0;                    // the container's, in seconds
  std::vector<std::string> stream_types;  // "video", "audio", in the file's order
  std::vector<std::string> codecs;        // "h264", "aac", in the same order
  int height = 0;                         // of the first video stream; 0 without one
};

// Runs ffprobe (found on the PATH) on `path`, its output captured in
// `work_dir`; nothing, with the reason in `error`, when ffprobe cannot read
// the file.
std::optional<MediaProbe> ProbeMedia(const std::string& path, const std::string& work_dir,
                                     std::string* error);

}  // namespace strandway::testing
