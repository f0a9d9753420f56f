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

// The file system that holds `path`, or its nearest folder that exists.
struct FileSystemRoom {
  uint64_t id = 0;         // the same for every path on one file system
  uint64_t available = 0;  // bytes the engine may still write there
  uint64_t size = 0;       // bytes the file system holds in all
  // The folder it is mounted on, as the user knows it ("/mnt/small"): the
  // highest folder above the path that is still on the same file system.
  std::string mount_point;
};
// Nothing when no folder on the way can be examined.
std::optional<FileSystemRoom> RoomAt(const std::string& path);

}  // namespace strandway::platform
