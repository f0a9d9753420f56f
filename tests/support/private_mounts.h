#pragma once

#include <optional>
#include <string>

namespace strandway::testing {

// Moves the calling process (and the processes it starts from then on) into
// a mount namespace of its own, so that a test may mount without the mounts
// being seen outside it. False, with errno set, when the system does not
// permit it (mounting needs root).
bool EnterPrivateMounts();

// A mount made for a test, detached when the object goes (even while files
// on it are still open).
class TestMount {
 public:
  // A tmpfs of `size` ("4m") on `folder`. ok() tells whether it was made;
  // errno says why not.
  static TestMount Tmpfs(const std::string& folder, const std::string& size);
  // A read-only view of `folder` on itself.
  static TestMount ReadOnly(const std::string& folder);
  TestMount(TestMount&& other) noexcept;
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount();

  bool ok() const { return !folder_.empty(); }
  // Gives the tmpfs a new size; false when that fails.
  bool Resize(const std::string& size) const;
  // Detaches the mount now.
  bool Unmount();

 private:
  explicit TestMount(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// A tmpfs of `size` on `folder` (made when missing), in a mount namespace of
// the caller's own (EnterPrivateMounts). Nothing, with `skip` saying why,
// where the system does not permit mounting; a mount that failed otherwise
// is returned, not ok(), errno saying why.
std::optional<TestMount> PrivateTmpfs(const std::string& folder, const std::string& size,
                                      std::string& skip);

}  // namespace strandway::testing
