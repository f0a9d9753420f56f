#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"
#include "utils/platform/platform.h"

// Path texts (UTF-8), joined and cleaned by the platform's path rules.
namespace strandway {

// `path` without "." elements, with ".." elements resolved against the
// elements before them, without doubled separators and without a trailing
// separator (a root such as "/" keeps its own). Purely lexical: the file
// system is not asked. The empty text stays empty.
std::string CleanPath(std::string_view path);

// `first` and `second` joined with one separator and cleaned; an empty
// element adds nothing. `second` is always taken as relative to `first`,
// even when it starts with a separator.
std::string JoinPath(std::string_view first, std::string_view second);

// The cleaned absolute form of `path`; a relative path (the empty one
// included) is resolved against the working directory. The empty text when
// the working directory cannot be determined.
std::string AbsPath(std::string_view path);

// False only when the file system reports that nothing exists at `path`;
// true when asking succeeds or fails for any other reason (access denied, a
// name too long, for example), and for a path holding a NUL, which cannot be
// asked about, so that a path that cannot be checked is never taken as free.
bool Exists(const std::string& path);

// The folder part of `path`: everything before its last separator, "." when
// it has none. Separators are those of `family`: the forward slash
// everywhere, and the backslash as well on Windows. Purely lexical.
std::string FolderOf(std::string_view path, platform::OsFamily family = platform::kOsFamily);

// Creates the folder `path` with every missing folder above it; each folder
// created gets exactly the permission bits `permissions` (where the platform
// has them), whatever the process's file-creation mask. Folders that exist
// already are left as they are. Fails when `path` is empty or cannot be
// made a folder.
Status MakeFolders(const std::string& path, std::filesystem::perms permissions);
// The same, each folder created getting the system's default modes (0777 less
// the process's file-creation mask, as every program's folders): the folders
// of downloads, lists and thumbnails, which the user's other programs use.
Status MakeFolders(const std::string& path);

}  // namespace strandway
