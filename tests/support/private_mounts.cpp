#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace strandway::testing {

bool EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made here must not travel back to the namespace left.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TestMount TestMount::Tmpfs(const std::string& folder, const std::string& size) {
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return TestMount("");
  return TestMount(folder);
}

TestMount TestMount::ReadOnly(const std::string& folder) {
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return TestMount("");
  TestMount made(folder);
  // Linux ignores the read-only flag when a bind mount is first made, so a second call has to
  // remount it.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // Detaching may overwrite errno, which the caller reads for the reason.
    const int error = errno;
    made.Unmount();  // the writable view goes
    errno = error;
    return TestMount("");
  }
  return made;
}

// Emptying the source keeps its destructor from detaching the mount.
TestMount::TestMount(TestMount&& other) noexcept : folder_(std::exchange(other.folder_, "")) {}

TestMount::~TestMount() { Unmount(); }

bool TestMount::Resize(const std::string& size) const {
  const std::string options = "size=" + size;
  return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
}

bool TestMount::Unmount() {
  if (folder_.empty()) return true;
  const bool done = ::umount2(folder_.c_str(), MNT_DETACH) == 0;
  // Cleared even on failure, so a second call does nothing and returns true.
  folder_.clear();
  return done;
}

std::optional<TestMount> PrivateTmpfs(const std::string& folder, const std::string& size,
                                      std::string& skip) {
  if (!EnterPrivateMounts()) {
    skip = std::string("mounting needs root: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  TestMount mount = TestMount::Tmpfs(folder, size);
  if (!mount.ok() && (errno == EPERM || errno == EACCES)) {
    skip = std::string("mounting is not permitted here: ") + std::strerror(errno);
    return std::nullopt;
  }
  return mount;
}

}  // namespace strandway::testing
