/*
 * Checks the condition before the clock, so one that already holds succeeds even with a bound of
 * zero.
 */
#include "support/poll.h"

#include <thread>

namespace strandway::testing {

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace strandway::testing
