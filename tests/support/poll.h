#pragma once

#include <chrono>
#include <functional>

namespace strandway::testing {

// Looks at `done` every few milliseconds until it holds or `bound` has
// passed; for states that announce no change. True when it held.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

}  // namespace strandway::testing
