/*
 * Compares a file system's available bytes with the bytes still to come plus a reserve, and words
 * the refusal when they fall short.
 */
#include "utils/room_check.h"

#include <algorithm>
#include <cstdint>

#include "utils/byte_size.h"

namespace strandway {

uint64_t RoomReserve(uint64_t file_system_size) {
  // Dividing first keeps the product within 64 bits; a 2 GiB disk reserves about 20 MiB, and the
  // cap applies from about 10 GiB.
  return std::min(kRoomReserveMost, file_system_size / 100 * kRoomReservePercent);
}

Status CheckRoomFor(const std::string& path, int64_t bytes_to_come, const RoomReading& read,
                    const RoomNeed& need) {
  if (bytes_to_come <= 0 || !read) return Status();
  const std::optional<platform::FileSystemRoom> room = read(path);
  if (!room) return Status();
  const uint64_t needed = static_cast<uint64_t>(bytes_to_come) + RoomReserve(room->size);
  if (room->available >= needed) return Status();
  // The clamp keeps a count above INT64_MAX from turning negative in the cast.
  const auto shown = [](uint64_t bytes) {
    return FormatBytes(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)));
  };
  return Status::Error(need.what + " needs " + shown(needed) + " more" + need.estimate + "; " +
                       shown(room->available) + (room->available == 1 ? " is" : " are") +
                       " free on " + room->mount_point + ". Free some space, then start it again.");
}

}  // namespace strandway
