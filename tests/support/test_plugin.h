#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The recording stream plug-in of the tests (test_plugin/): where it is, how
// it is installed, and what it recorded.
namespace strandway::testing {

// The environment variables the plug-in reads: the file its calls are
// recorded in, and the error code it leaves behind.
inline constexpr char kPluginLogVariable[] = "STRANDWAY_PLUGIN_LOG";
inline constexpr char kPluginErrnoVariable[] = "STRANDWAY_PLUGIN_ERRNO";

// Copies the plug-in built for the export prefix `prefix` ("hopper" or
// "rtmp") into `folder` as the library `name` ("libhopper"), with the
// platform's suffix.
void InstallTestPlugin(const std::string& folder, const std::string& prefix,
                       const std::string& name);

// The calls recorded in the file `log`, one line each, in order.
std::vector<std::string> PluginCalls(const std::string& log);

// Waits at most `bound` until `done` holds for the calls recorded in `log`.
bool WaitForPluginCalls(const std::string& log,
                        const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace strandway::testing
