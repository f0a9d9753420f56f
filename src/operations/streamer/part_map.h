#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "operations/streamer/byte_ranges.h"
#include "operations/streamer/http_answer.h"

namespace strandway {

// What a download over several connections has on disk: the file's length
// and version as its server gave them at the first answer, and the ranges
// of it already written in place. It is kept beside the file
// (PartMapPath), so that a download stopped in any way, the engine killed
// included, goes on with the missing ranges only and never trusts a byte it
// cannot vouch for.
class PartMap {
 public:
  PartMap() = default;
  PartMap(int64_t total, FileValidator validator)
      : total_(total), validator_(std::move(validator)) {}

  int64_t total() const { return total_; }
  const FileValidator& validator() const { return validator_; }
  const ByteRanges& done() const { return done_; }
  ByteRanges& done() { return done_; }

  // Reads the map at `path`. Fails on a missing or unreadable file, on
  // anything but a regular file (a link, FIFO, device or folder there is
  // refused at once, never waited on), and on a file that is torn, of
  // another format or version, or whose ranges do not fit its length: such
  // a file vouches for nothing.
  static Result<PartMap> Load(const std::string& path);
  // Replaces the map at `path` at once and whole: written to a temporary
  // file beside it, synced, then renamed over it. A failure leaves the
  // previous map as it was; anything but a regular file in the temporary
  // file's place fails it at once.
  Status Save(const std::string& path) const;

  // The map's bytes, and the map they hold (what Load checks).
  std::string Encode() const;
  static Result<PartMap> Decode(const std::string& bytes);

 private:
  int64_t total_ = 0;
  FileValidator validator_;
  ByteRanges done_;
};

// Where the map of the download into `sink` is kept: "<sink>.part-map".
std::string PartMapPath(const std::string& sink);

}  // namespace strandway
