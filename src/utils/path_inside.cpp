#include "utils/path_inside.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace strandway {
namespace {

namespace fs = std::filesystem;

// The absolute, normalised form of `text` with the links that exist along it
// followed; empty when the file system cannot tell (a loop of links, say).
fs::path Resolved(std::string_view text) {
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(std::u8string(text.begin(), text.end())), error);
  if (error) return {};
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return {};
  return resolved.lexically_normal();
}

}  // namespace

bool LiesInside(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return false;
  if (folder.find('\0') != std::string::npos || path.find('\0') != std::string::npos) return false;
  const fs::path base = Resolved(folder);
  const fs::path target = Resolved(path);
  if (base.empty() || target.empty()) return false;
  auto at = target.begin();
  for (const fs::path& element : base) {
    // "/movies/" ends in an empty element: it names the same folder.
    if (element.empty()) continue;
    if (at == target.end() || *at != element) return false;
    ++at;
  }
  // Something must follow, and nothing that names the folder itself again.
  for (; at != target.end(); ++at) {
    if (!at->empty() && *at != "." && *at != "..") return true;
  }
  return false;
}

Status CheckInside(const std::string& folder, const std::string& path, const std::string& what) {
  if (LiesInside(folder, path)) return Status();
  return Status::Error(what + " " + path + " lies outside the movie folder " + folder);
}

}  // namespace strandway
