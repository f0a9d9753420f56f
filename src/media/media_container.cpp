/*
 * Maps a file extension, dot included and in any case, to a container name: ".MKV" gives
 * "matroska", an empty or unknown one "mp4".
 */
#include "media/media_container.h"

#include <algorithm>
#include <cctype>

namespace strandway {

std::string ContainerForExtension(const std::string& extension) {
  std::string lower = extension;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == ".mkv") return "matroska";
  if (lower == ".webm") return "webm";
  return "mp4";
}

}  // namespace strandway
