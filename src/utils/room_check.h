#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"
#include "utils/platform/file_space.h"

// Whether a file system has room for the bytes a download is still to write,
// asked before it writes them: a download that cannot fit fails at once,
// saying how much it needs, instead of filling the disk and failing part way.
namespace strandway {

// What is left free beside a download that fits: the smaller of this and
// kRoomReservePercent of the file system, so that a small disk is not
// refused everything.
inline constexpr uint64_t kRoomReserveMost = uint64_t{100} * 1024 * 1024;
inline constexpr uint64_t kRoomReservePercent = 1;

// The reserve on a file system of `size` bytes.
uint64_t RoomReserve(uint64_t file_system_size);

// Reads the room of the file system that holds a path (platform::RoomAt).
using RoomReading = std::function<std::optional<platform::FileSystemRoom>(const std::string&)>;

// What needs the room, as the reason's sentence begins ("This download"),
// and what the figure is when it is only an estimate (" (about the size of
// its source)"), put after it.
struct RoomNeed {
  std::string what = "This download";
  std::string estimate;
};

// Ok when the file system of `path` has room for `bytes_to_come` more bytes
// and the reserve; otherwise an error whose message is the text for the user:
// "This download needs 9.3 GiB more; 96.0 MiB are free on /mnt/small. Free
// some space, then start it again." (what is needed counts the reserve). A
// length that is not known (0 or less) or a file system that cannot be read
// is not checked.
Status CheckRoomFor(const std::string& path, int64_t bytes_to_come,
                    const RoomReading& read = platform::RoomAt, const RoomNeed& need = {});

}  // namespace strandway
