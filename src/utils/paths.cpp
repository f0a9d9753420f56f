#include "utils/paths.h"

#include <filesystem>
#include <system_error>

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
  std::error_code error;
  fs::file_status status = fs::status(ToPath(path), error);
  if (status.type() == fs::file_type::not_found) return false;
  return true;
}

}  // namespace strandway
