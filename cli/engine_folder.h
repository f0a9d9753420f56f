#pragma once

#include <optional>
#include <string>

namespace strandway::cli {

// The working folder of the process on this machine that listens on TCP
// `port`: for the engine, the folder that an empty or relative movie folder
// stands for. Found through the system's process table (/proc on Linux, as
// `ss -p` does it); nothing when it cannot be found there, on other systems,
// or for a process of another user.
std::optional<std::string> ListenerWorkingFolder(int port);

// The folder downloads go to as an absolute path: the configured one, taken
// from the engine's working folder when it is relative or empty. Without the
// engine's folder, a text that says what the configured one is relative to.
std::string FolderInForce(const std::string& configured,
                          const std::optional<std::string>& engine_folder);

}  // namespace strandway::cli
