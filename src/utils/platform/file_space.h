#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What files take on disk, beside platform.h; implemented with the rest of
// the platform seam.
namespace strandway::platform {

// The bytes a regular file holds on disk: its size, or less where parts of
// it were never written (a download given its whole length before its parts
// arrive). Nothing when it is no regular file or cannot be examined.
std::optional<int64_t> FileBytesHeld(const std::string& path);

}  // namespace strandway::platform
