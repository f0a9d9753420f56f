#pragma once

#include <string>

namespace strandway {

// The FFmpeg muxer that writes a file named with `extension` (its leading dot
// included, any case): ".mkv" -> "matroska", ".webm" -> "webm", anything else
// -> "mp4".
std::string ContainerForExtension(const std::string& extension);

}  // namespace strandway
