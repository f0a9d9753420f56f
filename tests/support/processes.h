#pragma once

#include <sys/types.h>

#include <chrono>

namespace strandway::testing {

// True when every child process of the test program has been waited for.
bool NoChildLeft();

// True once the process `pid` is gone, or a zombie left to some other parent,
// looking for at most `bound`.
bool ProcessEndsWithin(pid_t pid, std::chrono::milliseconds bound);

}  // namespace strandway::testing
