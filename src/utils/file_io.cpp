#include "utils/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

namespace {

// Opens `path` with `flags` without following a link at its last element
// and without waiting, and keeps the descriptor only for a regular file.
// What stands there is looked at first, so that a device is not even
// opened (opening some has effects).
Result<int> OpenRegular(const std::string& path, int flags, unsigned mode) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
    return Status::Error(path + " is not a regular file");
  }
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    const int error = errno;
    // ELOOP is the link O_NOFOLLOW refused; ENXIO a FIFO without a reader.
    if (error == ELOOP || error == ENXIO) return Status::Error(path + " is not a regular file");
    return Status::Error(path + ": " + std::strerror(error));
  }
  // Something else may have taken the path's place since it was looked at.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Status::Error(path + " is not a regular file");
  }
  // Reads and writes of a regular file never wait anyway; a blocking
  // descriptor keeps short writes out of the callers' way.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t most_bytes) {
  Result<int> opened = OpenRegular(path, O_RDONLY, 0);
  if (!opened.ok()) return opened.status();
  const int fd = opened.value();
  std::string bytes;
  char buffer[64 * 1024];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    if (bytes.size() + static_cast<size_t>(n) > most_bytes) {
      ::close(fd);
      return Status::Error(path + " is longer than " + std::to_string(most_bytes) + " bytes");
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error != 0) return Status::Error(path + ": " + std::strerror(error));
  return bytes;
}

Result<int> CreateRegularFile(const std::string& path, unsigned mode) {
  return OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

}  // namespace strandway
