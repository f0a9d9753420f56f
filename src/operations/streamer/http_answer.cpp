/*
 * Reads a file's length, its version and the place of a body out of an answer's head. Numbers must
 * parse up to the end of their field, so a malformed one yields 0, -1 or nothing instead of a
 * partial value. RangeStart serves both ParseContentRange and ChooseSinkMode, which checks the
 * status first, then the start, then the total.
 */
#include "operations/streamer/http_answer.h"

#include <charconv>
#include <string>
#include <string_view>

#include "utils/text.h"

namespace strandway {
namespace {

// A decimal 64-bit number, or 0.
int64_t Decimal(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so without the end check "12ab" would pass as 12.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The first byte a "Content-Range" names ("bytes 1000-1999/2000" gives
// 1000); -1 when it names none.
int64_t RangeStart(std::string_view range) {
  if (range.substr(0, 6) != "bytes ") return -1;
  range.remove_prefix(6);
  std::string_view::size_type dash = range.find('-');
  if (dash == std::string_view::npos || dash == 0) return -1;
  int64_t start = 0;
  auto [end, error] = std::from_chars(range.data(), range.data() + dash, start);
  if (error != std::errc() || end != range.data() + dash) return -1;
  return start;
}

}  // namespace

int64_t contentLength(const HttpHead& head) {
  int64_t length = Decimal(head.Header("Content-Length"));
  const std::string range = head.Header("Content-Range");
  if (range.empty()) return length;
  std::string::size_type slash = range.find('/');
  if (slash == std::string::npos) return length;
  return Decimal(std::string_view(range).substr(slash + 1, range.find('/', slash + 1) - slash - 1));
}

FileValidator ValidatorOf(const HttpHead& head) {
  const std::string etag = head.Header("ETag");
  // Searching backwards from position 0 makes rfind a prefix test; a weak tag falls through to
  // Last-Modified.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return {FileValidator::Kind::kETag, etag};
  const std::string modified = head.Header("Last-Modified");
  if (!modified.empty()) return {FileValidator::Kind::kLastModified, modified};
  return {};
}

bool SameVersion(const FileValidator& kept, const HttpHead& head) {
  switch (kept.kind) {
    case FileValidator::Kind::kNone:
      return true;
    case FileValidator::Kind::kETag: {
      const std::string etag = head.Header("ETag");
      // The comparison is plain text, so a weak tag W/"a" differs from a kept "a".
      return etag.empty() || etag == kept.value;
    }
    case FileValidator::Kind::kLastModified: {
      const std::string modified = head.Header("Last-Modified");
      return modified.empty() || modified == kept.value;
    }
  }
  return false;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  const int64_t begin = RangeStart(text);
  if (begin < 0) return std::nullopt;
  // A start of 0 or more proves that a dash was found, so the offsets below are valid.
  const auto dash = text.find('-');
  const auto slash = text.find('/', dash);
  if (slash == std::string_view::npos) return std::nullopt;
  int64_t last = 0, total = 0;
  const char* last_end = text.data() + slash;
  auto [stop, error] = std::from_chars(text.data() + dash + 1, last_end, last);
  if (error != std::errc() || stop != last_end) return std::nullopt;
  const char* total_end = text.data() + text.size();
  auto [stop2, error2] = std::from_chars(text.data() + slash + 1, total_end, total);
  if (error2 != std::errc() || stop2 != total_end) return std::nullopt;
  // The header's last byte is inclusive; being below total, it can be raised by one without
  // overflow.
  if (last < begin || last >= total) return std::nullopt;
  return ContentRange{begin, last + 1, total};
}

bool ServesRanges(const HttpHead& head) {
  return head.status == 206 || AsciiLower(head.Header("Accept-Ranges")) == "bytes";
}

SinkMode ChooseSinkMode(const HttpHead& head, int64_t bytes_on_disk, int64_t expected_total) {
  if (head.status == 200) return SinkMode::kReplace;
  if (head.status != 206) return SinkMode::kRefuse;
  const std::string range = head.Header("Content-Range");
  // A missing or unreadable range gives -1 and starts over. With 1000 bytes on disk, "bytes
  // 1000-1999/2000" passes and "bytes 0-1999/2000" does not.
  if (RangeStart(range) != bytes_on_disk) return SinkMode::kStartOver;
  if (expected_total > 0) {
    std::optional<ContentRange> parsed = ParseContentRange(range);
    if (parsed && parsed->total != expected_total) return SinkMode::kStartOver;
  }
  return SinkMode::kAppend;
}

}  // namespace strandway
