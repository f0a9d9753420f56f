#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operations/streamer/byte_ranges.h"

// Reading the ranges a download asked a test server for.
namespace strandway::testing {

// The bytes of a file of `total` bytes that a "Range" header asks for: ""
// the whole file, "bytes=N-" from N on, "bytes=N-M" [N, M + 1).
ByteRange AskedBytes(const std::string& range, int64_t total);

// The ranges of `asked` (as above) that reach outside `allowed`, as text
// for a failure message; empty when every one lies inside one of them.
std::vector<std::string> AskedOutside(const std::vector<std::string>& asked,
                                      const std::vector<ByteRange>& allowed, int64_t total);

}  // namespace strandway::testing
