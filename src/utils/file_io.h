#pragma once

#include <cstddef>
#include <cstdint>

namespace strandway {

// Writes all `size` bytes to the open file `fd`, going on after short writes
// and interruptions. Returns 0, or the errno of the failed write.
int WriteAll(int fd, const char* data, size_t size);
// Writes all `size` bytes at `offset` of the open file `fd`, going on after
// short writes and interruptions. Returns 0, or the errno of the failed write.
int WriteAllAt(int fd, const char* data, size_t size, int64_t offset);

}  // namespace strandway
