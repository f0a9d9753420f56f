#include "models/unfinished_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace strandway {
namespace {

// rename(2) that fails with EEXIST instead of replacing `to`. A file system
// without the flag gets a hard link and the removal of the old name, which
// fail the same way.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string UnfinishedPath(const std::string& path) { return path + ".part"; }

Status PlaceWhole(const std::string& from, const std::string& to) {
  // Renamed only once the bytes are on the disk: a machine that goes down
  // right after must not leave a whole name over a torn file.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return Status::Error("The download cannot be saved to " + to + ": " + std::strerror(errno));
  }
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error == 0) error = RenameNoReplace(from, to);
  // An empty file holds nothing to keep: the name an earlier engine
  // reserved so, for one.
  struct stat there {};
  if (error == EEXIST && ::lstat(to.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
      there.st_size == 0 && ::unlink(to.c_str()) == 0) {
    error = RenameNoReplace(from, to);
  }
  if (error == 0) return Status();
  if (error == EEXIST) {
    return Status::Error("The download is whole in " + from + ", but something was put at " + to +
                         " meanwhile; it is left as it is. Move it away and start the download "
                         "again to put the file in its place.");
  }
  return Status::Error("The download cannot be saved to " + to + ": " + std::strerror(error));
}

bool AdoptUnfinished(const std::string& path) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  return RenameNoReplace(path, UnfinishedPath(path)) == 0;
}

void DropReservation(const std::string& path) {
  const std::string part = UnfinishedPath(path);
  struct stat file {};
  if (::lstat(part.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_size == 0) {
    ::unlink(part.c_str());
  }
}

}  // namespace strandway
