/*
 * Checks on processes through waitpid() and /proc, without signalling them.
 */
#include "support/processes.h"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace strandway::testing {

// ECHILD means no children remain. A child that has ended but was not waited for is reaped by this
// call, which then returns false.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

bool ProcessEndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the command name, which is in parentheses.
    size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && line.compare(name_end, 4, ") Z ") == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace strandway::testing
