/*
 * Turns "Range" headers into half-open byte ranges and picks out the requests that no allowed
 * range covers.
 */
#include "support/download_ranges.h"

#include <algorithm>
#include <charconv>

namespace strandway::testing {
namespace {

// The whole text must be a number: "12x" or an empty text gives `otherwise`.
int64_t Number(std::string_view text, int64_t otherwise) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : otherwise;
}

}  // namespace

ByteRange AskedBytes(const std::string& range, int64_t total) {
  const std::string prefix = "bytes=";
  if (range.rfind(prefix, 0) != 0) return {0, total};
  const std::string_view rest = std::string_view(range).substr(prefix.size());
  const size_t dash = rest.find('-');
  const int64_t from = Number(rest.substr(0, dash), 0);
  if (dash == std::string_view::npos || dash + 1 == rest.size()) return {from, total};
  // The header's last byte is inclusive, hence the + 1: with a total of 100, "5-9" gives [5, 10)
  // and "90-200" is cut to [90, 100).
  return {from, std::min(total, Number(rest.substr(dash + 1), total - 1) + 1)};
}

std::vector<std::string> AskedOutside(const std::vector<std::string>& asked,
                                      const std::vector<ByteRange>& allowed, int64_t total) {
  std::vector<std::string> outside;
  for (const std::string& range : asked) {
    const ByteRange bytes = AskedBytes(range, total);
    // One allowed range must hold all of it: [50, 150) is outside even when [0, 100) and [100,
    // 200) are both allowed.
    const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const ByteRange& gap) {
      return gap.begin <= bytes.begin && bytes.end <= gap.end;
    });
    if (!inside) outside.push_back(range.empty() ? "<whole file>" : range);
  }
  return outside;
}

}  // namespace strandway::testing
