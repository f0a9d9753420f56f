#pragma once

#include <cstddef>

namespace strandway {

// Writes all `size` bytes to the open file `fd`, going on after short writes
// and interruptions. Returns 0, or the errno of the failed write.
int WriteAll(int fd, const char* data, size_t size);

}  // namespace strandway
