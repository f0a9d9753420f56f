// The command forms of the programs started for the user. They are the same
// on every platform the engine is built on, so that each family's forms can
// be checked anywhere.

#include <cstdlib>

#include "utils/paths.h"
#include "utils/platform/platform.h"

namespace strandway::platform {
namespace {

// Joins the parts of a Windows path under the system folder.
std::string UnderSystemRoot(const std::string& system_root, const std::string& rest) {
  return system_root + "\\" + rest;
}

}  // namespace

const std::string& SystemRoot() {
  static const std::string* root = [] {
    const char* value = std::getenv("SYSTEMROOT");
    return new std::string(value != nullptr ? value : "");
  }();
  return *root;
}

std::vector<std::string> OpenCommand(const std::string& path, OsFamily family,
                                     const std::string& system_root) {
  if (family == OsFamily::kWindows) {
    return {UnderSystemRoot(system_root, "System32\\rundll32.exe"), "url.dll,FileProtocolHandler",
            path};
  }
  return {"xdg-open", path};
}

std::vector<std::string> ShowSelectedCommand(const std::string& path, OsFamily family,
                                             const std::string& system_root) {
  if (family == OsFamily::kWindows) {
    // Started directly, by its full path: no command interpreter sees the
    // path, and no "explorer.exe" elsewhere is found first.
    return {UnderSystemRoot(system_root, "explorer.exe"), "/select," + path};
  }
  return {"xdg-open", FolderOf(path, family)};
}

}  // namespace strandway::platform
