/*
 * Turns the XML of a DASH manifest into periods, representations and segments with resolved
 * addresses, times and byte ranges, and picks the video and audio representation to download.
 * LooksLikeMpd tells a manifest from other text by its root's name; ParseMpd parses and checks the
 * XML and hands the root to an MpdReader. The reader takes the root's attributes first, because
 * period lengths and live segment counts depend on them, then goes down through Period,
 * AdaptationSet and Representation, refining the base address at each level. A representation
 * described by an index range leaves here without segments: ParseSegmentIndex makes them from the
 * bytes of that index. ChooseRepresentations then works on one finished period.
 */
#include "hopper/mpd.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "utils/text.h"

namespace strandway::hopper {
namespace {

using Node = const xmlNode*;

// A dynamic manifest's $Number$ template without a timeline and without a
// timeShiftBufferDepth lists this many of its latest segments.
constexpr uint64_t kLiveEdgeSegments = 3;
// Nested XML deeper than this is refused; a manifest is a few levels deep.
constexpr int kMaxDepth = 64;

// Sets up libxml2's global state before the first parse. Tasks run on threads of their own, so two
// may get here together: call_once lets one do the work and holds the others until it is done.
void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Frees the whole tree at once. A Node is a borrowed pointer into that tree, so none may be kept
// after the unique_ptr in ParseMpd is gone; what the reader returns holds copied strings instead.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Compares the local name: libxml2 keeps a declared namespace prefix apart from it, so "x:Period"
// matches "Period", and the namespace itself is not looked at. A null node gives false, which
// covers a document without a root.
bool Named(Node node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Direct children only, in document order, which later becomes the order of periods and segments.
// A null node has none.
std::vector<Node> Children(Node node, const char* name) {
  std::vector<Node> found;
  if (node == nullptr) return found;
  for (Node child = node->children; child != nullptr; child = child->next) {
    if (Named(child, name)) found.push_back(child);
  }
  return found;
}

// The first match among the direct children, or null; a null `node` is allowed, so lookups can be
// chained.
Node Child(Node node, const char* name) {
  if (node == nullptr) return nullptr;
  for (Node child = node->children; child != nullptr; child = child->next) {
    if (Named(child, name)) return child;
  }
  return nullptr;
}

// The text may lie in several nodes, as when a comment or a CDATA section splits it, so the pieces
// are joined before trimming. Trimming lets an address stand on an indented line of its own.
// `node` must not be null.
std::string TextOf(Node node) {
  std::string text;
  for (Node child = node->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      text += reinterpret_cast<const char*>(child->content);
    }
  }
  return std::string(Trim(text));
}

// An absent attribute gives nullopt and an empty one gives "". Callers rely on the difference:
// their value_or defaults apply to an absent attribute, while an empty one goes on to be parsed
// and is mostly refused as malformed.
std::optional<std::string> Attr(Node node, const char* name) {
  if (node == nullptr) return std::nullopt;
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (xmlStrcmp(attr->name, reinterpret_cast<const xmlChar*>(name)) != 0) continue;
    std::string value;
    // libxml2 may hold one value in several child nodes, so they are joined.
    for (Node child = attr->children; child != nullptr; child = child->next) {
      if (child->content != nullptr) value += reinterpret_cast<const char*>(child->content);
    }
    return std::string(Trim(value));
  }
  return std::nullopt;
}

// The first of `chain` (most specific first) that has the attribute.
std::optional<std::string> Inherited(const std::vector<Node>& chain, const char* name) {
  for (Node node : chain) {
    // Presence decides, not content: an empty attribute on the more specific element still hides
    // the one above it.
    if (std::optional<std::string> value = Attr(node, name)) return value;
  }
  return std::nullopt;
}

// The same search for a child element. The element found is taken whole; nothing is merged into it
// from the levels above.
Node InheritedChild(const std::vector<Node>& chain, const char* name) {
  for (Node node : chain) {
    if (Node child = Child(node, name)) return child;
  }
  return nullptr;
}

// Gives up as soon as the limit is passed, so the recursion itself goes no deeper than kMaxDepth +
// 1 however deep the tree is. A result above kMaxDepth therefore means "too deep" and is not the
// true depth.
int Depth(Node node, int depth) {
  if (depth > kMaxDepth) return depth;
  int deepest = depth;
  for (Node child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) deepest = std::max(deepest, Depth(child, depth + 1));
    if (deepest > kMaxDepth) break;
  }
  return deepest;
}

// The whole text must be digits: a sign, a space or a trailing letter gives nullopt, and so does a
// value beyond 64 bits. "12" is read, "+12", "12 " and "" are not.
std::optional<uint64_t> Unsigned(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number without sign or exponent: "12", "3.25".
std::optional<double> Decimal(std::string_view text) {
  // std::from_chars would also take "-3", "1e5", "inf" and "nan", so the characters are checked
  // first. A missing digit on one side of the point is accepted; IsoDateTime needs that for a
  // fraction such as ".5".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
    return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// An xs:duration ("PT1H2M3.5S", "P1DT2H"), in seconds; years and months
// taken as 365 and 30 days.
std::optional<double> IsoDuration(std::string_view text) {
  // Adds up number and designator pairs: "PT1H2M3.5S" is 3600 + 120 + 3.5 = 3723.5 seconds. The T
  // matters because M stands for months before it and minutes after it: "P1M" is 2592000 seconds,
  // "PT1M" is 60.
  if (text.size() < 2 || text[0] != 'P') return std::nullopt;
  double seconds = 0;
  bool in_time = false;
  bool any = false;
  size_t pos = 1;
  while (pos < text.size()) {
    if (text[pos] == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      ++pos;
      continue;
    }
    const size_t end = text.find_first_not_of("0123456789.", pos);
    // A number must come next and a designator must follow it, so "PT5" and "PTS" are both
    // refused.
    if (end == std::string_view::npos || end == pos) return std::nullopt;
    std::optional<double> number = Decimal(text.substr(pos, end - pos));
    if (!number) return std::nullopt;
    // Stays 0 for a designator on the wrong side of the T, such as the H in "P1H"; the check after
    // the switch refuses those.
    double unit = 0;
    switch (text[end]) {
      case 'Y':
        unit = in_time ? 0 : 365 * 86400.0;
        break;
      case 'M':
        unit = in_time ? 60 : 30 * 86400.0;
        break;
      case 'W':
        unit = in_time ? 0 : 7 * 86400.0;
        break;
      case 'D':
        unit = in_time ? 0 : 86400;
        break;
      case 'H':
        unit = in_time ? 3600 : 0;
        break;
      case 'S':
        unit = in_time ? 1 : 0;
        break;
      default:
        return std::nullopt;
    }
    if (unit == 0) return std::nullopt;
    seconds += *number * unit;
    any = true;
    pos = end + 1;
  }
  // "PT" passes the length check but holds no number, and is refused here.
  if (!any || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day is the last day of its year and needs no special
  // case. January and February belong to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down. January of year
  // 0 needs this, since it has just become year -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year that starts in March, March being month 0 and February month 11. Adding -3
  // to an unsigned month wraps around to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01. For that
  // date: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An xs:dateTime ("2027-01-03T17:00:00.5Z", "...+01:00"; without a zone,
// UTC), in seconds since 1970.
std::optional<double> IsoDateTime(std::string_view text) {
  // Reads `count` digits at a fixed position; nullopt past the end or when a character there is
  // not a digit. At most four digits are asked for, so the narrowing loses nothing.
  auto digits = [&text](size_t at, size_t count) -> std::optional<unsigned> {
    if (at + count > text.size()) return std::nullopt;
    std::optional<uint64_t> value = Unsigned(text.substr(at, count));
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
  };
  // The fields are found by position, "YYYY-MM-DDThh:mm:ss" being 19 characters. The length has to
  // be tested first, as the other tests index into the text.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  // Hour 24 and second 60 are let through, for midnight at the end of a day and for a leap second;
  // the sum below carries them into the next day or minute.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 24 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  double seconds = static_cast<double>(DaysFromCivil(*year, *month, *day)) * 86400 +
                   *hour * 3600.0 + *minute * 60.0 + *second;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    // The search gives npos when the fraction ends the text, which min turns into the text's
    // length. The point stays part of the piece, so that Decimal reads ".5" as 0.5.
    const size_t end = std::min(text.find_first_not_of("0123456789", pos + 1), text.size());
    if (end == pos + 1) return std::nullopt;
    std::optional<double> fraction = Decimal(text.substr(pos, end - pos));
    if (!fraction) return std::nullopt;
    seconds += *fraction;
    pos = end;
  }
  if (pos == text.size()) return seconds;
  if (text.substr(pos) == "Z") return seconds;
  // An offset of "+01:00" means a clock ahead of UTC, so it is subtracted: 17:00:00+01:00 is
  // 16:00:00 UTC. Anything else left after the seconds is refused.
  if (text.size() - pos == 6 && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    auto zone_hours = digits(pos + 1, 2), zone_minutes = digits(pos + 4, 2);
    if (!zone_hours || !zone_minutes) return std::nullopt;
    const double offset = *zone_hours * 3600.0 + *zone_minutes * 60.0;
    return text[pos] == '+' ? seconds - offset : seconds + offset;
  }
  return std::nullopt;
}

// "A-B", both bytes included.
std::optional<ByteRange> Range(std::string_view text) {
  // The result holds an offset and a length: "0-499" becomes {0, 500}. An open range such as
  // "500-" or "-500" is refused, because the empty side is not a number.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> first = Unsigned(text.substr(0, dash));
  std::optional<uint64_t> last = Unsigned(text.substr(dash + 1));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The bound on `last` keeps the length, which is one more than the difference, within int64_t
  // even when `first` is 0.
  if (!first || !last || *first > *last || *last >= kMax) return std::nullopt;
  return ByteRange{static_cast<int64_t>(*first), static_cast<int64_t>(*last - *first + 1)};
}

// 0 stands for unknown: absent, unreadable or larger than 100000. ChooseRepresentations ranks such
// a representation lowest, but lets it pass any height limit.
int Dimension(std::optional<std::string> text) {
  if (!text) return 0;
  std::optional<uint64_t> value = Unsigned(*text);
  return value && *value <= 100000 ? static_cast<int>(*value) : 0;
}

// Pads on the left and never cuts: 7 at width 5 is "00007", and 123456 at width 5 stays "123456".
std::string Padded(uint64_t value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// The values a template's identifiers stand for; absent ones may not be used.
struct TemplateValues {
  // A reference, so the values may not outlive the string they were made from; they are built as a
  // temporary for one call of Substitute.
  const std::string& id;
  int64_t bandwidth = 0;
  // Left unset for an initialization address, which belongs to no single segment; Substitute then
  // refuses $Number$ and $Time$.
  std::optional<uint64_t> number;
  std::optional<uint64_t> time;
};

// Copies the text between dollar signs and replaces what they enclose: "seg-$Number%05d$.m4s" with
// number 7 gives "seg-00007.m4s". An unknown or valueless identifier is an error, since an address
// with it left in could not be fetched.
Result<std::string> Substitute(std::string_view pattern, const TemplateValues& values) {
  std::string out;
  size_t pos = 0;
  while (pos < pattern.size()) {
    const size_t open = pattern.find('$', pos);
    if (open == std::string_view::npos) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, open - pos));
    const size_t close = pattern.find('$', open + 1);
    if (close == std::string_view::npos) {
      return Status::Error("the template \"" + std::string(pattern) + "\" has an unclosed $");
    }
    const std::string_view identifier = pattern.substr(open + 1, close - open - 1);
    pos = close + 1;
    // "$$" stands for one dollar sign.
    if (identifier.empty()) {
      out += '$';
      continue;
    }
    const size_t percent = identifier.find('%');
    // Without a format `percent` is npos, and the name is the whole identifier.
    const std::string_view name = identifier.substr(0, percent);
    size_t width = 0;
    if (percent != std::string_view::npos) {
      const std::string_view format = identifier.substr(percent);
      // %0Nd, or %d.
      if (format.size() < 2 || format.back() != 'd' || name == "RepresentationID") {
        return Status::Error("the template \"" + std::string(pattern) + "\" has the format \"" +
                             std::string(format) + "\", which is not %0Nd");
      }
      const std::string_view digits = format.substr(1, format.size() - 2);
      // "%d" leaves no digits here and keeps width 0, which means no padding.
      if (!digits.empty()) {
        // The first digit must be the 0 flag and the rest is the width: "%05d" gives 5. "%5d" has
        // no flag and "%0d" no width, and both are refused.
        std::optional<uint64_t> parsed =
            digits[0] == '0' ? Unsigned(digits.substr(1)) : std::nullopt;
        // The limit keeps a format from blowing up each address with zeros.
        if (!parsed || *parsed > 32) {
          return Status::Error("the template \"" + std::string(pattern) + "\" has the format \"" +
                               std::string(format) + "\", which is not %0Nd");
        }
        width = static_cast<size_t>(*parsed);
      }
    }
    if (name == "RepresentationID") {
      out += values.id;
    } else if (name == "Bandwidth") {
      // A negative bandwidth would become a huge number when cast to unsigned, so it is raised to
      // 0 first.
      out += Padded(static_cast<uint64_t>(std::max<int64_t>(values.bandwidth, 0)), width);
    } else if (name == "Number" && values.number) {
      out += Padded(*values.number, width);
    } else if (name == "Time" && values.time) {
      out += Padded(*values.time, width);
    } else if (name == "Number" || name == "Time") {
      // Reached when the name is known but its value was not given.
      return Status::Error("the template \"" + std::string(pattern) + "\" uses $" +
                           std::string(name) + "$ where it has no value");
    } else {
      return Status::Error("the template \"" + std::string(pattern) + "\" uses $" +
                           std::string(identifier) + "$, which DASH does not define");
    }
  }
  return out;
}

// One S element of a timeline, expanded: a segment's time and duration in
// the timescale's ticks.
struct Tick {
  uint64_t time = 0;
  uint64_t duration = 0;
};

// Reads one manifest and is then spent, since Read moves the result out. The moment `now_` is
// fixed at construction, so that the live representations are counted up to the same instant and
// their segment lists match.
class MpdReader {
 public:
  MpdReader(std::string base_url, std::chrono::system_clock::time_point now)
      : base_url_(std::move(base_url)),
        now_(std::chrono::duration<double>(now.time_since_epoch()).count()) {}

  Result<DashManifest> Read(Node root);

 private:
  // The base address of `node`: its first BaseURL resolved against `parent`.
  Result<std::string> BaseOf(Node node, const std::string& parent) const;
  Status ReadRepresentation(Node period, Node adaptation, Node representation,
                            const std::string& base, DashPeriod& out);
  Status AddSegment(DashRepresentation& rep, DashSegment segment);
  Result<std::vector<Tick>> Timeline(Node timeline, uint64_t first_time,
                                     std::optional<uint64_t> end_time) const;
  // How many segments of `seconds` each a period holds, and the first of
  // them to list: every one of a static period; those complete now within
  // the time shift buffer of a dynamic one.
  Result<std::pair<uint64_t, uint64_t>> SegmentSpan(double seconds, const DashPeriod& period) const;
  Status Resolve(const std::string& base, const std::string& reference, std::string& out) const;

  const std::string base_url_;
  const double now_;  // seconds since 1970
  DashManifest manifest_;
  // The zero point of a live manifest's clock, in seconds since 1970. SegmentSpan fails without it
  // for a dynamic manifest; a static one does not use it.
  std::optional<double> availability_start_;
  // Unset when the manifest does not give it; SegmentSpan then lists the last kLiveEdgeSegments
  // segments.
  std::optional<double> time_shift_buffer_;
  // Counts over all representations of the manifest, where the limit on rep.segments covers one
  // alone.
  size_t total_segments_ = 0;
};

// `out` is written only on success. An empty reference is usual for a SegmentURL that has just a
// byte range: it points into the file at the base address.
Status MpdReader::Resolve(const std::string& base, const std::string& reference,
                          std::string& out) const {
  // An absent or empty address is the base itself.
  if (reference.empty()) {
    out = base;
    return Status();
  }
  Result<std::string> resolved = ResolveHttpUri(base, reference);
  if (!resolved.ok()) return resolved.status();
  out = std::move(resolved).value();
  return Status();
}

// Called from the root down to the representation, the result of one level being the parent of the
// next, so that a relative BaseURL refines the address above it. A missing or empty one passes the
// parent on unchanged.
Result<std::string> MpdReader::BaseOf(Node node, const std::string& parent) const {
  Node base = Child(node, "BaseURL");
  if (base == nullptr) return parent;
  const std::string text = TextOf(base);
  if (text.empty()) return parent;
  Result<std::string> resolved = ResolveHttpUri(parent, text);
  if (!resolved.ok()) return resolved.status().Prefixed("the BaseURL \"" + text + "\": ");
  return resolved;
}

// The root's values are stored in members before any period is read, because SegmentSpan and
// ReadRepresentation use them. The first error ends the read; no partial manifest is returned.
Result<DashManifest> MpdReader::Read(Node root) {
  const std::string type = Attr(root, "type").value_or("static");
  if (type != "static" && type != "dynamic") {
    return Status::Error("the manifest's type \"" + type + "\" is neither static nor dynamic");
  }
  manifest_.dynamic = type == "dynamic";
  // An absent attribute leaves `out` unset and is fine; one that is present but unreadable is an
  // error.
  auto seconds_of = [root](const char* name, std::optional<double>& out) -> Status {
    if (std::optional<std::string> text = Attr(root, name)) {
      out = IsoDuration(*text);
      if (!out)
        return Status::Error(std::string("the manifest's ") + name + " \"" + *text +
                             "\" is not a duration");
    }
    return Status();
  };
  std::optional<double> duration, update_period;
  if (Status read = seconds_of("mediaPresentationDuration", duration); !read.ok()) return read;
  if (Status read = seconds_of("minimumUpdatePeriod", update_period); !read.ok()) return read;
  if (Status read = seconds_of("timeShiftBufferDepth", time_shift_buffer_); !read.ok()) {
    return read;
  }
  // From here on, 0 stands for "not given" in both fields.
  manifest_.duration = duration.value_or(0);
  manifest_.minimum_update_period = update_period.value_or(0);
  if (std::optional<std::string> text = Attr(root, "availabilityStartTime")) {
    availability_start_ = IsoDateTime(*text);
    if (!availability_start_) {
      return Status::Error("the manifest's availabilityStartTime \"" + *text +
                           "\" is not a date and time");
    }
  }
  Result<std::string> mpd_base = BaseOf(root, base_url_);
  if (!mpd_base.ok()) return mpd_base.status();

  const std::vector<Node> periods = Children(root, "Period");
  if (periods.empty()) return Status::Error("the manifest has no Period");
  // Starts and durations first: a period without a duration lasts until
  // the next one starts.
  std::vector<std::optional<double>> starts(periods.size()), durations(periods.size());
  // All starts must be known before the loop that follows, which looks ahead to the start of the
  // next period.
  for (size_t i = 0; i < periods.size(); ++i) {
    for (auto [name, out] :
         {std::pair{"start", &starts[i]}, std::pair{"duration", &durations[i]}}) {
      if (std::optional<std::string> text = Attr(periods[i], name)) {
        *out = IsoDuration(*text);
        if (!*out) {
          return Status::Error(std::string("the period's ") + name + " \"" + *text +
                               "\" is not a duration");
        }
      }
    }
  }
  // The end of the period just read, used as the start of a next one that gives none.
  double start = 0;
  for (size_t i = 0; i < periods.size(); ++i) {
    DashPeriod period;
    period.start = starts[i].value_or(start);
    // The period's own duration comes first, then the start of the next period, then, for the last
    // one, the end of the presentation. With starts 0 and 60, no durations and a presentation of
    // 100 seconds, the periods last 60 and 40. If none applies the duration stays at its default,
    // and later code takes it as known only when positive.
    if (durations[i]) {
      period.duration = *durations[i];
    } else if (i + 1 < periods.size() && starts[i + 1]) {
      // A next period that starts earlier than this one would give a negative length; it counts as
      // 0.
      period.duration = std::max(0.0, *starts[i + 1] - period.start);
    } else if (i + 1 == periods.size() && manifest_.duration > period.start) {
      period.duration = manifest_.duration - period.start;
    }
    // Start and duration must be set before the representations are read, since their segment
    // counts and times are derived from both.
    start = period.start + period.duration;
    Result<std::string> period_base = BaseOf(periods[i], mpd_base.value());
    if (!period_base.ok()) return period_base.status();
    for (Node adaptation : Children(periods[i], "AdaptationSet")) {
      Result<std::string> adaptation_base = BaseOf(adaptation, period_base.value());
      if (!adaptation_base.ok()) return adaptation_base.status();
      for (Node representation : Children(adaptation, "Representation")) {
        Result<std::string> base = BaseOf(representation, adaptation_base.value());
        if (!base.ok()) return base.status();
        if (Status read =
                ReadRepresentation(periods[i], adaptation, representation, base.value(), period);
            !read.ok()) {
          const std::string id = Attr(representation, "id").value_or("");
          return read.Prefixed("the representation \"" + id + "\": ");
        }
      }
    }
    manifest_.periods.push_back(std::move(period));
  }
  return std::move(manifest_);
}

// Both limits are checked before the segment is stored. The second is needed because many
// representations, each below the first limit, could still add up to a list too large to hold.
Status MpdReader::AddSegment(DashRepresentation& rep, DashSegment segment) {
  if (rep.segments.size() >= kMaxSegments) {
    return Status::Error("it lists more than " + std::to_string(kMaxSegments) + " segments");
  }
  if (++total_segments_ > kMaxManifestSegments) {
    return Status::Error("the manifest lists more than " + std::to_string(kMaxManifestSegments) +
                         " segments");
  }
  rep.segments.push_back(std::move(segment));
  return Status();
}

// Expands the S elements into one Tick per segment. An entry with t=0, d=100, r=2 gives times 0,
// 100 and 200, and a following entry without t starts at 300. `end_time` is needed only by a last
// entry that repeats without a count.
Result<std::vector<Tick>> MpdReader::Timeline(Node timeline, uint64_t first_time,
                                              std::optional<uint64_t> end_time) const {
  std::vector<Tick> ticks;
  const std::vector<Node> entries = Children(timeline, "S");
  uint64_t next = first_time;
  for (size_t i = 0; i < entries.size(); ++i) {
    Node entry = entries[i];
    // Without a t the entry continues where the one before it ended. An unreadable t makes this
    // nullopt, which the check below refuses.
    std::optional<uint64_t> time = next;
    if (std::optional<std::string> text = Attr(entry, "t")) time = Unsigned(*text);
    std::optional<std::string> d = Attr(entry, "d");
    std::optional<uint64_t> duration = d ? Unsigned(*d) : std::nullopt;
    // A duration of 0 would divide by zero in the count below, and its segments would never move
    // forward in time.
    if (!time || !duration || *duration == 0) {
      return Status::Error("a SegmentTimeline entry has no valid t or d");
    }
    int64_t repeat = 0;
    if (std::optional<std::string> r = Attr(entry, "r")) {
      int64_t value = 0;
      auto [end, error] = std::from_chars(r->data(), r->data() + r->size(), value);
      // -1 is the one negative value allowed, meaning "until the next entry or the end".
      if (error != std::errc() || end != r->data() + r->size() || value < -1) {
        return Status::Error("a SegmentTimeline entry's r \"" + *r + "\" is not a count");
      }
      repeat = value;
    }
    uint64_t count = 0;
    if (repeat >= 0) {
      // r counts the repetitions after the first segment, so r=0 is one segment.
      count = static_cast<uint64_t>(repeat) + 1;
    } else {
      // Repeated until the next entry's time, or the end of the period.
      std::optional<uint64_t> until = end_time;
      if (i + 1 < entries.size()) {
        if (std::optional<std::string> t = Attr(entries[i + 1], "t")) until = Unsigned(*t);
      }
      if (!until) return Status::Error("a SegmentTimeline entry repeats without an end");
      // Rounded up, so that the last segment may reach past the end: from 1000 until 1250 with a
      // duration of 100 there are three. An end at or before the start gives no segment.
      count = *until > *time ? (*until - *time + *duration - 1) / *duration : 0;
    }
    // The first test keeps the sum in the second from wrapping around. Both come before the loop,
    // so a huge count costs no memory.
    if (count > kMaxSegments || ticks.size() + count > kMaxSegments) {
      return Status::Error("it lists more than " + std::to_string(kMaxSegments) + " segments");
    }
    for (uint64_t k = 0; k < count; ++k) {
      ticks.push_back(Tick{*time, *duration});
      // Tested before adding, because unsigned addition would wrap silently and put later segments
      // back near time 0.
      if (*time > std::numeric_limits<uint64_t>::max() - *duration) {
        return Status::Error("a SegmentTimeline's times overflow");
      }
      *time += *duration;
    }
    next = *time;
  }
  return ticks;
}

// Returns a half-open range of positions counted from 0; the caller adds startNumber. `seconds`
// must be positive, which the caller ensures by refusing a duration or timescale of 0.
Result<std::pair<uint64_t, uint64_t>> MpdReader::SegmentSpan(double seconds,
                                                             const DashPeriod& period) const {
  constexpr double kMaxCount = static_cast<double>(kMaxSegments);
  if (!manifest_.dynamic) {
    if (period.duration <= 0) {
      return Status::Error("the manifest gives no duration to count its segments by");
    }
    // The small allowance keeps rounding from adding a segment that does not exist: 10.000001
    // seconds in segments of 2 is 5.0000005, which counts as 5 and not 6.
    const double count = std::ceil(period.duration / seconds - 1e-6);
    if (count > kMaxCount) {
      return Status::Error("it lists more than " + std::to_string(kMaxSegments) + " segments");
    }
    return std::pair<uint64_t, uint64_t>{0, static_cast<uint64_t>(count)};
  }
  if (!availability_start_) {
    return Status::Error("the live manifest gives no availabilityStartTime");
  }
  const double elapsed = now_ - *availability_start_ - period.start;
  // Rounded down, since a segment still being produced cannot be fetched whole. With 61 seconds
  // elapsed and segments of 4 there are 15 complete; without a timeShiftBufferDepth the range is
  // 12 to 15, so 12, 13 and 14 are listed, and with a depth of 30 seconds it starts at 7.
  double complete = elapsed > 0 ? std::floor(elapsed / seconds) : 0;
  // A period that has already ended gets no more segments, however much time has passed since.
  if (period.duration > 0) complete = std::min(complete, std::ceil(period.duration / seconds));
  const double window = time_shift_buffer_ ? std::ceil(*time_shift_buffer_ / seconds)
                                           : static_cast<double>(kLiveEdgeSegments);
  const double first = std::max(0.0, complete - window);
  // These tests also guard the casts below: a double that is infinite, not a number or too large
  // has no defined value as an integer. Up to 1e15 a double still holds whole numbers exactly.
  if (!std::isfinite(complete) || complete - first > kMaxCount || complete > 1e15) {
    return Status::Error("it lists more than " + std::to_string(kMaxSegments) + " segments");
  }
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(first),
                                       static_cast<uint64_t>(complete)};
}

// Fills one representation in steps: its attributes, its kind, the segment description that
// applies, then the segments themselves. The period's start and duration must be set already. It
// is added to the period at the very end, so an error leaves the period as it was.
Status MpdReader::ReadRepresentation(Node period_node, Node adaptation, Node representation,
                                     const std::string& base, DashPeriod& period) {
  DashRepresentation rep;
  rep.id = Attr(representation, "id").value_or("");
  // What the representation says itself goes before what its adaptation set says for all of its
  // representations.
  rep.mime_type =
      Attr(representation, "mimeType").value_or(Attr(adaptation, "mimeType").value_or(""));
  rep.codecs = Attr(representation, "codecs").value_or(Attr(adaptation, "codecs").value_or(""));
  // The choice is made by presence: a width of its own that cannot be read gives 0 and does not
  // fall back to the adaptation set's.
  rep.width = Dimension(Attr(representation, "width").has_value() ? Attr(representation, "width")
                                                                  : Attr(adaptation, "width"));
  rep.height = Dimension(Attr(representation, "height").has_value() ? Attr(representation, "height")
                                                                    : Attr(adaptation, "height"));
  if (std::optional<std::string> bandwidth = Attr(representation, "bandwidth")) {
    // An unreadable bandwidth is not an error: it becomes 0, which ranks lowest in the choice.
    std::optional<uint64_t> value = Unsigned(*bandwidth);
    rep.bandwidth = value && *value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        ? static_cast<int64_t>(*value)
                        : 0;
  }
  // Only recorded here, so that the manifest can still be read in full; ChooseRepresentations
  // passes such representations over.
  rep.protected_by_drm = Child(adaptation, "ContentProtection") != nullptr ||
                         Child(representation, "ContentProtection") != nullptr;

  const std::string content = AsciiLower(Attr(adaptation, "contentType").value_or(""));
  const std::string mime = AsciiLower(rep.mime_type);
  const std::string codecs = AsciiLower(rep.codecs);
  auto codec_is = [&codecs](std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
      // Codec strings carry a profile after the name, as in "avc1.64001f", so the start is
      // compared.
      if (codecs.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  bool trick_play = false;
  for (const char* property : {"EssentialProperty", "SupplementalProperty"}) {
    for (Node node : Children(adaptation, property)) {
      if (Attr(node, "schemeIdUri").value_or("").find("trickmode") != std::string::npos) {
        trick_play = true;
      }
    }
  }
  // Tested before the media type: a trick play set is usually marked as video too, and would
  // otherwise compete with the real video in ChooseRepresentations. Codecs are consulted only when
  // neither a content type nor a MIME type is given.
  if (trick_play) {
    rep.kind = DashRepresentation::Kind::kOther;
  } else if (content == "video" || mime.rfind("video/", 0) == 0 ||
             (content.empty() && mime.empty() &&
              codec_is({"avc", "hev", "hvc", "vp8", "vp9", "vp09", "av01", "dvh"}))) {
    rep.kind = DashRepresentation::Kind::kVideo;
  } else if (content == "audio" || mime.rfind("audio/", 0) == 0 ||
             (content.empty() && mime.empty() &&
              codec_is({"mp4a", "opus", "ac-3", "ec-3", "flac", "vorbis", "mp3"}))) {
    rep.kind = DashRepresentation::Kind::kAudio;
  }

  // The segment description of the most specific level that has one.
  const Node levels[] = {representation, adaptation, period_node};
  const char* mode = nullptr;
  size_t level = 0;
  // Stops at the first level that has a description, the representation being asked first. The
  // increment still runs after a match, so `level` ends one past the level found.
  for (; level < 3 && mode == nullptr; ++level) {
    for (const char* name : {"SegmentTemplate", "SegmentList", "SegmentBase"}) {
      if (Child(levels[level], name) != nullptr) {
        mode = name;
        break;
      }
    }
  }
  std::vector<Node> chain;
  if (mode != nullptr) {
    // Collects the elements of the same kind from that level upwards, most specific first. A
    // representation's SegmentTemplate can thus give just `media` and take its timescale from the
    // one in the adaptation set.
    for (size_t i = level - 1; i < 3; ++i) {
      if (Node node = Child(levels[i], mode)) chain.push_back(node);
    }
  }

  // An empty chain gives the defaults too: ticks of one second, no offset and numbering from 1.
  std::optional<uint64_t> timescale = Unsigned(Inherited(chain, "timescale").value_or("1"));
  if (!timescale || *timescale == 0) return Status::Error("its timescale is not a positive number");
  std::optional<uint64_t> offset =
      Unsigned(Inherited(chain, "presentationTimeOffset").value_or("0"));
  if (!offset) return Status::Error("its presentationTimeOffset is not a number");
  std::optional<uint64_t> start_number = Unsigned(Inherited(chain, "startNumber").value_or("1"));
  // The upper half of the range is refused so that adding a segment's position to the number later
  // cannot overflow.
  if (!start_number || *start_number > std::numeric_limits<uint64_t>::max() / 2) {
    return Status::Error("its startNumber is not a number");
  }
  std::optional<uint64_t> duration;
  if (std::optional<std::string> text = Inherited(chain, "duration")) {
    duration = Unsigned(*text);
    // A duration of 0 would divide by zero when the segments are counted.
    if (!duration || *duration == 0) {
      return Status::Error("its segment duration \"" + *text + "\" is not a positive number");
    }
  }
  const double scale = static_cast<double>(*timescale);
  // The end of the period in ticks. The presentation time offset is added because the media's own
  // times start from it, not from 0. A product of 1.8e19 or more, close to the top of uint64_t,
  // counts as unknown, since casting a double beyond the range is undefined.
  const std::optional<uint64_t> period_end =
      period.duration > 0 && period.duration * scale < 1.8e19
          ? std::optional<uint64_t>(*offset + static_cast<uint64_t>(period.duration * scale))
          : std::nullopt;
  // Where a live period stands now, for timelines that repeat to its end.
  std::optional<uint64_t> live_end = period_end;
  // Used only when the period's end is not known: the time elapsed since the period began, turned
  // into ticks, takes its place.
  if (!live_end && manifest_.dynamic && availability_start_) {
    const double elapsed = (now_ - *availability_start_ - period.start) * scale;
    if (elapsed > 0 && elapsed < 1.8e19) live_end = *offset + static_cast<uint64_t>(elapsed);
  }

  // The initialisation segment of an Initialization element.
  auto initialization = [&](Node node) -> Status {
    // No element is no error: rep.init simply stays unset. Without a sourceURL the address is the
    // base itself, usually with a range that picks the first bytes of that file.
    if (node == nullptr) return Status();
    InitSection init;
    const std::string source = Attr(node, "sourceURL").value_or("");
    if (Status resolved = Resolve(base, source, init.uri); !resolved.ok()) return resolved;
    if (std::optional<std::string> range = Attr(node, "range")) {
      init.range = Range(*range);
      if (!init.range) return Status::Error("its Initialization range \"" + *range + "\" is bad");
    }
    rep.init = std::move(init);
    return Status();
  };

  if (mode != nullptr && std::string_view(mode) == "SegmentTemplate") {
    const std::string media = Inherited(chain, "media").value_or("");
    if (media.empty()) return Status::Error("its SegmentTemplate has no media");
    // The attribute is a template and goes before an Initialization element, which is looked for
    // only when the attribute is absent.
    if (std::optional<std::string> init = Inherited(chain, "initialization")) {
      Result<std::string> name = Substitute(*init, TemplateValues{rep.id, rep.bandwidth, {}, {}});
      if (!name.ok()) return name.status();
      InitSection section;
      if (Status resolved = Resolve(base, name.value(), section.uri); !resolved.ok()) {
        return resolved;
      }
      rep.init = std::move(section);
    } else if (Status read = initialization(InheritedChild(chain, "Initialization")); !read.ok()) {
      return read;
    }
    auto add = [&](uint64_t number, uint64_t time, uint64_t ticks) -> Status {
      Result<std::string> name =
          Substitute(media, TemplateValues{rep.id, rep.bandwidth, number, time});
      if (!name.ok()) return name.status();
      DashSegment segment;
      if (Status resolved = Resolve(base, name.value(), segment.uri); !resolved.ok()) {
        return resolved;
      }
      // Both values are converted before subtracting, as a time before the offset would wrap
      // around in unsigned arithmetic. With a period start of 10, a timescale of 1000, an offset
      // of 5000 and a time of 7000, the segment starts at 12 seconds.
      segment.start =
          period.start + (static_cast<double>(time) - static_cast<double>(*offset)) / scale;
      segment.duration = static_cast<double>(ticks) / scale;
      return AddSegment(rep, std::move(segment));
    };
    // A timeline goes before a fixed duration when both are given, as it tells the real length of
    // each segment.
    if (Node timeline = InheritedChild(chain, "SegmentTimeline")) {
      Result<std::vector<Tick>> ticks = Timeline(timeline, *offset, live_end);
      if (!ticks.ok()) return ticks.status();
      for (size_t i = 0; i < ticks.value().size(); ++i) {
        const Tick& tick = ticks.value()[i];
        // Numbers follow the position in the expanded timeline, so repeated segments get numbers
        // of their own.
        if (Status added = add(*start_number + i, tick.time, tick.duration); !added.ok()) {
          return added;
        }
      }
    } else if (duration) {
      Result<std::pair<uint64_t, uint64_t>> span =
          SegmentSpan(static_cast<double>(*duration) / scale, period);
      if (!span.ok()) return span.status();
      uint64_t last = span.value().second;
      if (std::optional<std::string> end = Inherited(chain, "endNumber")) {
        std::optional<uint64_t> end_number = Unsigned(*end);
        // endNumber is the last number itself, hence the + 1: numbers 1 to 10 are ten segments. It
        // can only shorten the list; one that is unreadable or below startNumber is ignored.
        if (end_number && *end_number >= *start_number) {
          last = std::min(last, *end_number - *start_number + 1);
        }
      }
      for (uint64_t i = span.value().first; i < last; ++i) {
        // Checked by division, since the product below would wrap around before it could be
        // compared.
        if (i > std::numeric_limits<uint64_t>::max() / *duration) {
          return Status::Error("its segment times overflow");
        }
        if (Status added = add(*start_number + i, *offset + i * *duration, *duration);
            !added.ok()) {
          return added;
        }
      }
    } else {
      return Status::Error("its SegmentTemplate has neither a duration nor a SegmentTimeline");
    }
  } else if (mode != nullptr && std::string_view(mode) == "SegmentList") {
    if (Status read = initialization(InheritedChild(chain, "Initialization")); !read.ok()) {
      return read;
    }
    std::vector<Node> urls;
    // The addresses come from the most specific list that has any; lists of different levels are
    // not joined.
    for (Node node : chain) {
      urls = Children(node, "SegmentURL");
      if (!urls.empty()) break;
    }
    std::vector<Tick> ticks;
    // Only the durations of this timeline are used. The start times are summed up from the start
    // of the period instead.
    if (Node timeline = InheritedChild(chain, "SegmentTimeline")) {
      Result<std::vector<Tick>> read = Timeline(timeline, *offset, live_end);
      if (!read.ok()) return read.status();
      ticks = std::move(read).value();
    }
    // The length of a segment the timeline does not cover: the given duration, else an equal share
    // of the period (60 seconds over 12 addresses is 5 each), else 0 for unknown.
    double each = duration ? static_cast<double>(*duration) / scale
                  : !urls.empty() && period.duration > 0
                      ? period.duration / static_cast<double>(urls.size())
                      : 0;
    double at = period.start;
    for (size_t i = 0; i < urls.size(); ++i) {
      DashSegment segment;
      // A SegmentURL without `media` resolves to the base address; its mediaRange then tells the
      // segments of that one file apart.
      if (Status resolved = Resolve(base, Attr(urls[i], "media").value_or(""), segment.uri);
          !resolved.ok()) {
        return resolved;
      }
      if (std::optional<std::string> range = Attr(urls[i], "mediaRange")) {
        segment.range = Range(*range);
        if (!segment.range) return Status::Error("its mediaRange \"" + *range + "\" is bad");
      }
      segment.duration = i < ticks.size() ? static_cast<double>(ticks[i].duration) / scale : each;
      segment.start = at;
      at += segment.duration;
      if (Status added = AddSegment(rep, std::move(segment)); !added.ok()) return added;
    }
  } else {
    // SegmentBase, or nothing: one file, its segments told by its index.
    if (Status read = initialization(InheritedChild(chain, "Initialization")); !read.ok()) {
      return read;
    }
    if (std::optional<std::string> index = Inherited(chain, "indexRange")) {
      std::optional<ByteRange> range = Range(*index);
      if (!range) return Status::Error("its indexRange \"" + *index + "\" is bad");
      // No segments are added in this branch; they are known once the index has been read. An
      // indexRange of "800-1999" is stored as {800, 1200}, and without an Initialization the bytes
      // 0 to 799 become the initialisation section, {0, 800}.
      rep.index = InitSection{base, range};
      rep.index_media = base;
      // Without an Initialization, whatever comes before the index.
      if (!rep.init && range->offset > 0) rep.init = InitSection{base, ByteRange{0, range->offset}};
    } else {
      // The whole file is the one segment, its own initialisation.
      rep.init.reset();
      // It has no range, so it stands for the file from start to end.
      DashSegment segment;
      segment.uri = base;
      segment.start = period.start;
      segment.duration = period.duration;
      if (Status added = AddSegment(rep, std::move(segment)); !added.ok()) return added;
    }
  }
  period.representations.push_back(std::move(rep));
  return Status();
}

// Goes through unsigned char because plain char may be signed: a byte of 0xFF would otherwise
// widen to 0xFFFFFFFF and spoil the higher bytes. Nothing is bounds-checked here; the caller must
// know that four bytes follow `at`.
uint32_t Be32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The higher half comes first. Eight bytes must follow `at`.
uint64_t Be64(std::string_view bytes, size_t at) {
  return static_cast<uint64_t>(Be32(bytes, at)) << 32 | Be32(bytes, at + 4);
}

}  // namespace

// Looks at the start of the text without parsing it, so true does not mean that the XML is
// well-formed; ParseMpd finds that out.
bool LooksLikeMpd(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  // Past the XML declaration, comments and processing instructions to the
  // first element's name.
  size_t pos = 0;
  // The bound limits how much leading matter is skipped; after 64 pieces without an element the
  // answer is no.
  for (int skipped = 0; skipped < 64; ++skipped) {
    while (pos < text.size() && IsAsciiSpace(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '<') return false;
    // Comments must be told apart before the last branch, which takes whatever follows "<" as a
    // name. A "<!DOCTYPE" does end up there, and is answered with false.
    if (text.substr(pos, 4) == "<!--") {
      pos = text.find("-->", pos);
      if (pos == std::string_view::npos) return false;
      pos += 3;
    } else if (text.substr(pos, 2) == "<?") {
      pos = text.find("?>", pos);
      if (pos == std::string_view::npos) return false;
      pos += 2;
    } else {
      std::string_view name = text.substr(pos + 1);
      name = name.substr(0, name.find_first_of(" \t\r\n>/"));
      // The root may carry a namespace prefix: "x:MPD" counts as "MPD", in line with how Named
      // compares.
      const size_t colon = name.find(':');
      if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
      return name == "MPD";
    }
  }
  return false;
}

Result<DashManifest> ParseMpd(std::string_view text, const std::string& base_url,
                              std::chrono::system_clock::time_point now) {
  // Checked first, so that no oversized text reaches the parser or is narrowed to the int that
  // xmlReadMemory takes.
  if (text.size() > kMaxPlaylistBytes) {
    return Status::Error("the manifest is larger than " +
                         std::to_string(kMaxPlaylistBytes / (1024 * 1024)) + " MiB");
  }
  InitLibxml();
  // No network, no entities replaced, no DTD loaded, nothing printed.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
  if (!doc) {
    // The message belongs to libxml2 and is released by the reset below, so it is copied into
    // `reason` before that.
    const xmlError* error = xmlGetLastError();
    std::string reason = error != nullptr && error->message != nullptr
                             ? std::string(Trim(error->message))
                             : std::string("it cannot be read");
    xmlResetLastError();
    return Status::Error("the manifest is not well-formed XML: " + reason);
  }
  // Custom entities are declared in a document type. Refusing one leaves just the predefined
  // entities and character references, so TextOf and Attr need no handling of entity nodes.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return Status::Error("the manifest declares a document type, which an MPD never does");
  }
  Node root = xmlDocGetRootElement(doc.get());
  // Has to come before Depth, which reads its node without a null check.
  if (!Named(root, "MPD")) return Status::Error("not a DASH manifest: its root is not MPD");
  if (Depth(root, 0) > kMaxDepth) return Status::Error("the manifest is nested too deeply");
  // `doc` is destroyed after Read has returned, so the borrowed nodes stay valid for the whole
  // read.
  return MpdReader(base_url, now).Read(root);
}

// Walks the boxes in `bytes` and reads the first sidx box found. `offset` is where `bytes` begins
// in the media file: the box gives positions relative to its own end, and the ranges returned
// count from the start of the file.
Result<std::vector<DashSegment>> ParseSegmentIndex(std::string_view bytes, int64_t offset,
                                                   const std::string& media_uri) {
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    // A size of 1 means that the real one follows as 64 bits, which makes the header 16 bytes
    // long. A size of 0 means that the box reaches to the end.
    uint64_t size = Be32(bytes, pos);
    size_t header = 8;
    if (size == 1) {
      if (pos + 16 > bytes.size()) break;
      size = Be64(bytes, pos + 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - pos;
    }
    // Determined before the size is judged, so that an index cut short gets an error of its own,
    // while another damaged box just ends the search.
    const bool sidx = bytes.substr(pos + 4, 4) == "sidx";
    // A size below the header's would stall the walk or make the substr length below wrap around.
    // Subtracting `pos` from the length, instead of adding it to `size`, keeps a huge size from
    // overflowing.
    if (size < header || size > bytes.size() - pos) {
      if (sidx) return Status::Error("the segment index ends before its sidx box does");
      break;
    }
    if (!sidx) {
      pos += size;
      continue;
    }
    const std::string_view box = bytes.substr(pos + header, size - header);
    const uint8_t version = static_cast<uint8_t>(box.empty() ? 0 : box[0]);
    // The bytes before the first reference: 24 in version 0, and 32 otherwise, where the earliest
    // time and the first offset take 8 bytes each. That is also why the first offset is read at 16
    // or at 20.
    const size_t fixed = version == 0 ? 4 + 4 + 4 + 4 + 4 + 4 : 4 + 4 + 4 + 8 + 8 + 4;
    if (box.size() < fixed) return Status::Error("the sidx box is too short");
    const uint32_t timescale = Be32(box, 8);
    if (timescale == 0) return Status::Error("the sidx box has a timescale of 0");
    const uint64_t earliest = version == 0 ? Be32(box, 12) : Be64(box, 12);
    const uint64_t first_offset = version == 0 ? Be32(box, 16) : Be64(box, 20);
    // The count is the lower half of the last fixed word, so it is at most 65535.
    const size_t count = static_cast<size_t>(Be32(box, fixed - 4) & 0xFFFF);
    if (count > kMaxSegments) return Status::Error("the sidx box lists too many segments");
    // A reference takes 12 bytes. With this checked once, the reads in the loop stay inside the
    // box.
    if (box.size() < fixed + count * 12) return Status::Error("the sidx box is too short");
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Positions count from the first byte after the sidx box. With `offset` 800, a box of 1200
    // bytes at `pos` 0 and a first offset of 0, the first segment begins at byte 2000; if it is
    // 5000 bytes long, the next begins at 7000.
    uint64_t anchor = static_cast<uint64_t>(offset) + pos + size;
    // Keeps positions within int64_t, which ByteRange holds. The comparison is arranged so that it
    // cannot overflow itself.
    if (first_offset > kMax || anchor > kMax - first_offset) {
      return Status::Error("the sidx box points beyond any file");
    }
    anchor += first_offset;
    std::vector<DashSegment> segments;
    double time = static_cast<double>(earliest) / timescale;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t reference = Be32(box, fixed + i * 12);
      const uint32_t duration = Be32(box, fixed + i * 12 + 4);
      // The top bit marks a reference to another index instead of media; taking it for a segment
      // would download index bytes as video. The other 31 bits are the length.
      if ((reference & 0x80000000u) != 0) {
        return Status::Error("the sidx box refers to further index boxes, which are not read");
      }
      const uint64_t length = reference & 0x7FFFFFFFu;
      if (length == 0) return Status::Error("the sidx box lists an empty segment");
      // Tested before `anchor` is used and advanced, so the end of the range fits as well as its
      // start.
      if (anchor > kMax - length) return Status::Error("the sidx box points beyond any file");
      DashSegment segment;
      segment.uri = media_uri;
      segment.range = ByteRange{static_cast<int64_t>(anchor), static_cast<int64_t>(length)};
      segment.start = time;
      segment.duration = static_cast<double>(duration) / timescale;
      time += segment.duration;
      anchor += length;
      segments.push_back(std::move(segment));
    }
    if (segments.empty()) return Status::Error("the sidx box lists no segment");
    return segments;
  }
  return Status::Error("the segment index holds no sidx box");
}

// Returns positions in period.representations, so they hold only while that vector is unchanged.
// Video or audio stays unset when the period has no unprotected representation of that kind.
DashChoice ChooseRepresentations(const DashPeriod& period, int max_height) {
  DashChoice choice;
  const std::vector<DashRepresentation>& reps = period.representations;
  // Tuples compare from left to right: height decides, then width, then bandwidth. A 1080 line
  // picture at a low bandwidth thus goes before 720 lines at a high one.
  auto quality = [&reps](size_t i) {
    return std::make_tuple(reps[i].height, reps[i].width, reps[i].bandwidth);
  };
  std::optional<size_t> best_fitting, lowest;
  for (size_t i = 0; i < reps.size(); ++i) {
    const DashRepresentation& rep = reps[i];
    if (rep.protected_by_drm) continue;
    if (rep.kind == DashRepresentation::Kind::kVideo) {
      // Tracked whatever the limit is, as the fallback when every video is taller than max_height.
      if (!lowest || quality(i) < quality(*lowest)) lowest = i;
      // A limit of 0 or less means none. With heights 480, 720 and 1080, a limit of 720 picks 720,
      // and a limit of 360, which nothing fits, falls back to 480. Of equals the first listed is
      // kept.
      if ((max_height <= 0 || rep.height <= max_height) &&
          (!best_fitting || quality(*best_fitting) < quality(i))) {
        best_fitting = i;
      }
    } else if (rep.kind == DashRepresentation::Kind::kAudio) {
      // Audio is judged by bandwidth alone, the highest winning; the height limit has no part in
      // it.
      if (!choice.audio || reps[*choice.audio].bandwidth < rep.bandwidth) choice.audio = i;
    }
  }
  choice.video = best_fitting ? best_fitting : lowest;
  return choice;
}

}  // namespace strandway::hopper
