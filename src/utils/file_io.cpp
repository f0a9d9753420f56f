/*
 * Writes a whole buffer despite short writes, returning 0 or the errno value; after a failure,
 * bytes already written stay in place.
 */
#include "utils/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace strandway {

int WriteAll(int fd, const char* data, size_t size) {
  for (size_t written = 0; written < size;) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

int WriteAllAt(int fd, const char* data, size_t size, int64_t offset) {
  for (size_t written = 0; written < size;) {
    // If 60 of 100 bytes at offset 1000 are taken, the next call writes 40 at 1060.
    ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace strandway
