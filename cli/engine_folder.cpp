/*
 * Finds the working folder of a local listening process and uses it to make a configured folder
 * absolute. ListenerWorkingFolder goes from port to socket inode, from inode to process, and from
 * process to its cwd link; a step that finds nothing ends the search with no result.
 */
#include "engine_folder.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace strandway::cli {
namespace {

namespace fs = std::filesystem;

// The inode of the socket that listens on `port`, from a table in the format
// of /proc/net/tcp: "sl local_address rem_address st ... uid timeout inode".
std::optional<std::string> ListeningInode(const std::string& table_path, int port) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the heading
  constexpr char kListen[] = "0A";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    // Connections accepted on the same port also appear in the table with that local port, so the
    // state must be checked too.
    if (colon == std::string::npos || state != kListen) continue;
    int local_port = 0;
    const char* begin = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    // The port is in hexadecimal: 0100007F:1F90 is port 8080. The whole rest of the field must
    // parse.
    auto [stop, error] = std::from_chars(begin, end, local_port, 16);
    if (error == std::errc() && stop == end && local_port == port) return inode;
  }
  return std::nullopt;
}

// The process that holds the socket `inode` open.
std::optional<fs::path> HolderOf(const std::string& inode) {
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().string();
    // Only entries named with digits alone are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Kept apart from the outer error, so that an unreadable process ends its own scan but not the
    // search.
    std::error_code unreadable;  // another user's process, or one that has ended
    for (fs::directory_iterator fd(process->path() / "fd", unreadable), fds_end;
         !unreadable && fd != fds_end; fd.increment(unreadable)) {
      std::error_code gone;
      // A descriptor closed in the meantime gives an empty path, which matches nothing.
      if (fs::read_symlink(fd->path(), gone).string() == wanted) return process->path();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ListenerWorkingFolder(int port) {
  std::optional<std::string> inode = ListeningInode("/proc/net/tcp", port);
  // A socket listening on IPv6 is listed only here, even if it takes IPv4 connections as well.
  if (!inode) inode = ListeningInode("/proc/net/tcp6", port);
  if (!inode) return std::nullopt;
  const std::optional<fs::path> process = HolderOf(*inode);
  if (!process) return std::nullopt;
  std::error_code error;
  const fs::path folder = fs::read_symlink(*process / "cwd", error);
  if (error || folder.empty()) return std::nullopt;
  return folder.string();
}

std::string FolderInForce(const std::string& configured,
                          const std::optional<std::string>& engine_folder) {
  const fs::path path(configured);
  if (path.is_absolute()) return configured;
  if (!engine_folder) {
    return configured.empty() ? "(the engine's working folder)"
                              : configured + " (in the engine's working folder)";
  }
  // Joining an empty path would leave a trailing slash.
  if (configured.empty()) return *engine_folder;
  // For example, /srv/engine with ../films gives /srv/films.
  return (fs::path(*engine_folder) / path).lexically_normal().string();
}

}  // namespace strandway::cli
