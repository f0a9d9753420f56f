#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace strandway {

// Writes all `size` bytes to the open file `fd`, going on after short writes
// and interruptions. Returns 0, or the errno of the failed write.
int WriteAll(int fd, const char* data, size_t size);
// Writes all `size` bytes at `offset` of the open file `fd`, going on after
// short writes and interruptions. Returns 0, or the errno of the failed write.
int WriteAllAt(int fd, const char* data, size_t size, int64_t offset);

// Reads the regular file at `path` whole. Never waits on what stands at the
// path: a link there is not followed, and a FIFO, device, socket or folder
// is refused without a byte read from it (a FIFO opened to read would wait
// for a writer for ever). Fails as well when the file cannot be read or is
// longer than `most_bytes`. The error names the path.
Result<std::string> ReadRegularFile(const std::string& path, size_t most_bytes);

// Creates or truncates the regular file at `path` (permission bits `mode`
// for a new one) and opens it to write, with the same refusals as
// ReadRegularFile, so that it never waits on a FIFO for a reader. Returns
// the descriptor (close-on-exec), which the caller closes; the error names
// the path.
Result<int> CreateRegularFile(const std::string& path, unsigned mode);

}  // namespace strandway
