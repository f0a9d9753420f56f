/*
 * Turns numbers and engine records into the short texts that the commands print. The number
 * formatters map values that make no sense, such as NaN or negatives, to zero or a placeholder, so
 * callers need not check them first. Titles and error reasons pass through `Printable` on every
 * path that takes text from a record. The width functions share `GlyphAt`, which reads one UTF-8
 * character at a time, so that measuring and cutting agree on what a character takes.
 */
#include "text_format.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "models/base64.h"
#include "models/rpc_text.h"
#include "utils/byte_size.h"

namespace strandway::cli {

// The qualified name picks the shared function of the outer namespace; unqualified, the call would
// find this function and recurse without end.
std::string FormatBytes(int64_t bytes) { return strandway::FormatBytes(bytes); }

std::string FormatSpeed(double bytes_per_second) {
  // Written as a negated comparison because NaN fails every ordering test: NaN and negative rates
  // both become 0.
  if (!(bytes_per_second >= 0)) bytes_per_second = 0;
  return FormatBytes(static_cast<int64_t>(std::llround(bytes_per_second))) + "/s";
}

std::string FormatDuration(std::optional<double> seconds) {
  // The same negated form sends NaN to the placeholder, along with negative times and those from
  // 100 hours up.
  if (!seconds || !(*seconds >= 0) || *seconds >= 100.0 * 3600) return "--:--";
  // Rounds up, so that a remainder shows as 0:00 only when nothing is left: 0.3 gives "0:01" and
  // 59.2 gives "1:00".
  const int64_t total = static_cast<int64_t>(std::ceil(*seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return text;
}

std::string FormatPercent(double fraction) {
  if (!(fraction >= 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  char text[16];
  // Rounded down, so that 99.96 % does not show as complete.
  // (The small margin keeps 0.12 from showing as 11.9 % by binary rounding.)
  std::snprintf(text, sizeof text, "%.1f%%", std::floor(fraction * 1000 + 1e-6) / 10);
  return text;
}

// An identifier shorter than eight characters comes back whole; `substr` clips the count.
std::string ShortId(std::string_view uuid) { return std::string(uuid.substr(0, 8)); }

std::string Printable(std::string text) {
  for (char& c : text) {
    // The cast matters where `char` is signed: bytes of a UTF-8 sequence would be negative there,
    // hence below 0x20, and each would turn into "?". Line breaks and tabs are replaced as well,
    // which keeps a title on one line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// Tries the sources in order: a title that is not valid base64 is shown as it stands, and one that
// decodes to nothing falls through to the page address.
std::string DisplayTitle(const rpc::MediaMeta& meta) {
  if (meta.uuid.empty() && meta.is_list) return "(library)";
  if (!meta.title.empty()) {
    Result<std::string> decoded = DecodeBase64(meta.title);
    if (!decoded.ok()) return Printable(meta.title);
    if (!decoded.value().empty()) return Printable(decoded.value());
  }
  return Printable(meta.page);
}

std::string ErrorText(const rpc::MediaMeta& meta) {
  auto found = meta.extend_info.find("error");
  if (found == meta.extend_info.end()) return "";
  std::string text = found->second;
  // Some reasons end in a line break.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return Printable(text);
}

int64_t ExpectedLength(const rpc::MediaItem& item) {
  if (item.length > 0) return item.length;
  int64_t total = 0;
  // A negative chunk length adds nothing instead of reducing the sum: lengths 100, -1 and 50 give
  // 150.
  for (const rpc::MediaChunk& chunk : item.chunks) total += std::max<int64_t>(chunk.length, 0);
  return total;
}

bool Resolved(const rpc::MediaItem& item) {
  return !item.meta.title.empty() && !item.chunks.empty();
}

// The four statuses listed win over missing chunks, so an item that failed before its page was
// resolved shows ERRORS and not RESOLVING.
bool Resolving(const rpc::MediaItem& item) {
  switch (item.status) {
    case rpc::DownloaderStatus::ERRORS:
    case rpc::DownloaderStatus::PAUSE:
    case rpc::DownloaderStatus::FINISHED:
    case rpc::DownloaderStatus::CONVERTED:
      return false;
    default:
      return !Resolved(item);
  }
}

bool Finished(rpc::DownloaderStatus::type status) {
  return status == rpc::DownloaderStatus::FINISHED || status == rpc::DownloaderStatus::CONVERTED;
}

std::string StatusName(rpc::DownloaderStatus::type status) { return rpc::String(status); }

std::string ShownStatus(const rpc::MediaItem& item) {
  return Resolving(item) ? "RESOLVING" : StatusName(item.status);
}

namespace {

// One character of a text: its bytes and the columns it takes.
struct Glyph {
  size_t bytes = 1;
  size_t columns = 1;
};

// Returns at least one byte even for malformed input; the loops below advance by that count and
// would otherwise never end.
Glyph GlyphAt(std::string_view text, size_t at) {
  utf8proc_int32_t code = 0;
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                       static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  // A terminal shows a byte that begins no character as one mark.
  if (length <= 0) return Glyph{};
  return Glyph{static_cast<size_t>(length),
               static_cast<size_t>(std::max(0, utf8proc_charwidth(code)))};
}

}  // namespace

// A Latin letter, a CJK character and a stray byte add up to 1 + 2 + 1 = 4 columns.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t at = 0; at < text.size();) {
    const Glyph glyph = GlyphAt(text, at);
    width += glyph.columns;
    at += glyph.bytes;
  }
  return width;
}

// Text that fits is returned unmarked. With width 5, "abcdefg" gives "abcd~". A wide character may
// leave a column unused: three of them at width 4 give one and the mark, 3 columns, as a second
// would need 5.
std::string FitWidth(std::string_view text, size_t width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width == 0) return "";
  std::string out;
  size_t shown = 0;
  for (size_t at = 0; at < text.size();) {
    const Glyph glyph = GlyphAt(text, at);
    // One column stays for the mark of the cut.
    if (shown + glyph.columns + 1 > width) break;
    out.append(text.substr(at, glyph.bytes));
    shown += glyph.columns;
    at += glyph.bytes;
  }
  return out + "~";
}

}  // namespace strandway::cli
