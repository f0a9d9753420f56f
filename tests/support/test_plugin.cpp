/*
 * Copies a prebuilt plug-in library into a test's folder and reads back its log of calls,
 * rereading the whole file on each check while waiting for a condition.
 */
#include "support/test_plugin.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/poll.h"
#include "utils/platform/platform.h"

namespace strandway::testing {

void InstallTestPlugin(const std::string& folder, const std::string& prefix,
                       const std::string& name) {
  namespace fs = std::filesystem;
  std::string built;
  if (prefix == "hopper") {
    built = STRANDWAY_TEST_PLUGIN_HOPPER;
  } else if (prefix == "rtmp") {
    built = STRANDWAY_TEST_PLUGIN_RTMP;
  } else {
    throw std::invalid_argument("no test plug-in is built for the prefix " + prefix);
  }
  // The folder must already exist, since copy_file does not create it; a file already there under
  // that name is replaced.
  fs::copy_file(built, folder + "/" + name + std::string(platform::LibrarySuffix()),
                fs::copy_options::overwrite_existing);
}

std::vector<std::string> PluginCalls(const std::string& log) {
  std::vector<std::string> calls;
  // A log that cannot be opened, such as one not written yet, reads as no calls.
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

bool WaitForPluginCalls(const std::string& log,
                        const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds bound) {
  return PollUntil([&] { return done(PluginCalls(log)); }, bound);
}

}  // namespace strandway::testing
