#include "support/tree_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace strandway::testing {

namespace fs = std::filesystem;

// Files up to this size are compared byte for byte.
constexpr std::uintmax_t kReadUpTo = 1 << 20;

std::map<std::string, std::string> TreeSnapshot(const std::string& root,
                                                const std::vector<std::string>& skipped) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(root, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const fs::path& path = entry->path();
    if (std::find(skipped.begin(), skipped.end(), path.string()) != skipped.end()) {
      entry.disable_recursion_pending();
      continue;
    }
    const std::string name = path.lexically_relative(root).string();
    std::error_code ignored;
    if (entry->is_symlink(ignored)) {
      tree[name] = "link to " + fs::read_symlink(path, ignored).string();
    } else if (entry->is_directory(ignored)) {
      tree[name] = "folder";
    } else if (const auto size = entry->file_size(ignored); !ignored && size > kReadUpTo) {
      // Not read: a file that grows without end would take all memory.
      const auto changed = entry->last_write_time(ignored).time_since_epoch().count();
      tree[name] =
          "file of " + std::to_string(size) + " bytes written at " + std::to_string(changed);
    } else {
      std::ifstream in(path, std::ios::binary);
      tree[name] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (error) tree["<unreadable>"] = error.message();
  return tree;
}

}  // namespace strandway::testing
