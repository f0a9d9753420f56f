#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/http_get.h"

// What an HTTP download makes of an answer's head.
namespace strandway {

// The whole file's length: the total of "Content-Range" ("bytes 1000-1999/2000"
// gives 2000) when the header is there, otherwise "Content-Length"; 0 when
// the value is missing, "*" or not a decimal number.
int64_t contentLength(const HttpHead& head);

// What names one version of the file a server serves, so that bytes of
// another version are never put beside its own.
struct FileValidator {
  enum class Kind : uint8_t { kNone = 0, kETag = 1, kLastModified = 2 };
  Kind kind = Kind::kNone;
  std::string value;  // as the server sent it, quotes included

  bool operator==(const FileValidator&) const = default;
};

// The answer's strong "ETag", else its "Last-Modified"; none when it has
// neither. A weak ETag ("W/...") names no byte-exact version and counts as
// none.
FileValidator ValidatorOf(const HttpHead& head);
// False when the answer names a version other than `kept`: an answer
// without that header says nothing against it.
bool SameVersion(const FileValidator& kept, const HttpHead& head);

// The bytes a 206 answer carries: "bytes 1000-1999/2000" is [1000, 2000) of
// a file of 2000 bytes.
struct ContentRange {
  int64_t begin = 0;
  int64_t end = 0;  // excluded
  int64_t total = 0;
};
// Nothing unless `text` is that form with a known total and begin < end <=
// total.
std::optional<ContentRange> ParseContentRange(std::string_view text);

// True when the answer shows that its server serves byte ranges: a 206, or
// "Accept-Ranges: bytes".
bool ServesRanges(const HttpHead& head);

// How the file on disk takes an answer's body.
enum class SinkMode {
  kAppend,     // the body continues the bytes on disk
  kReplace,    // the body is the whole file: the file is emptied first
  kStartOver,  // the body cannot be placed: ask again without a range
  kRefuse,     // not a body to store
};

// The mode for an answer of status 200 or 206 to a request for the bytes
// from `bytes_on_disk` on. A 206 continues the file only when its
// "Content-Range" starts exactly at the bytes on disk, whatever its
// "Accept-Ranges" says, and, when `expected_total` (the whole length an
// earlier answer gave; 0: unknown) is known, names that total: otherwise its
// body belongs elsewhere, or to a file that has changed, and the download
// starts over.
SinkMode ChooseSinkMode(const HttpHead& head, int64_t bytes_on_disk, int64_t expected_total);

}  // namespace strandway
