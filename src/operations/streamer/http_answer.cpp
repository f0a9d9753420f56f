#include "operations/streamer/http_answer.h"

#include <charconv>
#include <string>
#include <string_view>

namespace strandway {
namespace {

// A decimal 64-bit number, or 0.
int64_t Decimal(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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

SinkMode ChooseSinkMode(const HttpHead& head, int64_t bytes_on_disk) {
  if (head.status == 200) return SinkMode::kReplace;
  if (head.status != 206) return SinkMode::kRefuse;
  if (head.Header("Accept-Ranges") == "bytes") return SinkMode::kAppend;
  return RangeStart(head.Header("Content-Range")) == bytes_on_disk ? SinkMode::kAppend
                                                                   : SinkMode::kStartOver;
}

}  // namespace strandway
