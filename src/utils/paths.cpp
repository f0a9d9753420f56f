#include "utils/paths.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace strandway {
namespace {

namespace fs = std::filesystem;

// Path texts are UTF-8 whatever the platform's narrow encoding is.
fs::path ToPath(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string ToText(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path Clean(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  // "a/b/" keeps its trailing separator as an empty last element.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  return ToText(Clean(ToPath(path)));
}

std::string JoinPath(std::string_view first, std::string_view second) {
  if (first.empty()) return CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined(first);
  joined += static_cast<char>(fs::path::preferred_separator);
  joined += second;
  return CleanPath(joined);
}

std::string AbsPath(std::string_view path) {
  std::error_code error;
  fs::path absolute = path.empty() ? fs::current_path(error) : fs::absolute(ToPath(path), error);
  if (error) return "";
  return ToText(Clean(absolute));
}

bool Exists(const std::string& path) {
  // The file system would be asked about the path cut at the NUL, another
  // path: this one cannot be checked.
  if (path.find('\0') != std::string::npos) return true;
  std::error_code error;
  fs::file_status status = fs::status(ToPath(path), error);
  if (status.type() == fs::file_type::not_found) return false;
  return true;
}

std::string FolderOf(std::string_view path, platform::OsFamily family) {
  const std::string_view separators = family == platform::OsFamily::kWindows ? "/\\" : "/";
  size_t last = path.find_last_of(separators);
  if (last == std::string_view::npos) return ".";
  return std::string(path.substr(0, last));
}

namespace {

// MakeFolders, with `permissions` set on each folder created when given.
Status MakeMissingFolders(const std::string& path, std::optional<fs::perms> permissions) {
  if (path.empty()) return Status::Error("no folder to create");
  std::error_code error;
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  for (fs::path folder = ToPath(path); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder, error)) break;
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // A folder made meanwhile by someone else is taken as it is.
    if (!fs::create_directory(*folder, error)) {
      if (error) return Status::Error(ToText(*folder) + ": " + error.message());
      continue;
    }
    if (permissions) fs::permissions(*folder, *permissions, fs::perm_options::replace, error);
  }
  if (!fs::is_directory(ToPath(path), error)) {
    return Status::Error(path + " is not a folder");
  }
  return Status();
}

}  // namespace

Status MakeFolders(const std::string& path, fs::perms permissions) {
  return MakeMissingFolders(path, permissions);
}

Status MakeFolders(const std::string& path) { return MakeMissingFolders(path, std::nullopt); }

}  // namespace strandway
