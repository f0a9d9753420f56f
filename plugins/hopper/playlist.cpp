/*
 * Turns the text of an HLS playlist into a master or a media playlist whose addresses are absolute
 * http or https ones, and picks a variant and its audio from a master playlist. ParsePlaylist
 * checks the size and the header, then hands each later line to one Parser. Tags leave pending
 * state there, and the next address line uses it up to make a variant or a segment; Finish then
 * decides which kind of playlist was read. Addresses in the playlist go through one UrlResolver
 * holding the base address, and their sizes count against a shared byte budget. The first error
 * ends the parse and nothing partial is returned.
 */
#include "hopper/playlist.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "utils/curl_global.h"
#include "utils/text.h"

namespace strandway::hopper {
namespace {

// The longest duration (EXTINF, EXT-X-TARGETDURATION) taken, in seconds:
// about eleven days, far beyond any segment, and small enough that sums over
// all segments stay exact.
constexpr double kMaxSeconds = 1e6;
// The most bytes the parsed playlist's addresses may take. Every segment
// carries its own copy of the key in force and of the playlist's address
// prefix, so a text of a few megabytes could otherwise ask for gigabytes.
constexpr size_t kMaxStoredBytes = 256 * 1024 * 1024;
// The most bytes of an outside text quoted in a message.
constexpr size_t kMaxQuotedBytes = 200;

// `text` in quotes, shortened and without control characters, for a message.
std::string Quoted(std::string_view text) {
  const std::string clean = WithoutControlCharacters(text);
  const std::string_view kept = Utf8Prefix(clean, kMaxQuotedBytes);
  // Built by appending: g++ 12 at -O3 falsely warns about "lit" + string.
  std::string quoted = "\"";
  quoted.append(kept);
  // The lengths compared are those after control characters were removed, so only a real cut
  // brings the dots.
  quoted.append(kept.size() < clean.size() ? "...\"" : "\"");
  return quoted;
}

bool IsHttpScheme(std::string_view scheme) {
  return EqualFold(scheme, "http") || EqualFold(scheme, "https");
}

// The scheme `reference` starts with ("skd" of "skd://k"); empty for a
// relative reference.
std::string_view SchemeOf(std::string_view reference) {
  const size_t colon = reference.find(':');
  // No colon, or one at the very start, means there is no scheme before it.
  if (colon == 0 || colon == std::string_view::npos) return {};
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(reference[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    const char c = reference[i];
    // A character no scheme may hold puts the colon inside a path or query: "seg/1:2.ts" stops at
    // the slash and counts as relative. "seg:1.ts" has none, so "seg" is taken as its scheme.
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return reference.substr(0, colon);
}

Status NotHttp(std::string_view reference, std::string_view resolved, std::string_view scheme) {
  std::string what = Quoted(reference);
  // The resolved address is named only when it differs, as when a relative reference got its
  // scheme from the base.
  if (resolved != reference) what += " resolves to " + Quoted(resolved) + ", which";
  return Status::Error(what + " is an address of the " + Quoted(scheme) +
                       " scheme: only http and https addresses are read");
}

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Text handed out by curl_url_get belongs to the caller and must go back through curl_free, not
// delete or free.
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::string CurlError(CURLUcode code) { return curl_url_strerror(code); }

// Resolves references against one base address, parsed once.
class UrlResolver {
 public:
  explicit UrlResolver(const std::string& base) : base_text_(base) {
    EnsureCurlGlobalInit();
    CurlUrl url(curl_url());
    // c_str() would end at an embedded NUL and quietly turn the base into a different, shorter
    // address, so such a base is left unset.
    if (url == nullptr || base.find('\0') != std::string::npos) return;
    // Schemes unknown to libcurl are let through here; Resolve judges the scheme of the finished
    // address instead, where the message can name it.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
      return;
    }
    // Set only once the base has parsed, so a non-null base_ is always a usable one. A bad base is
    // no error yet: absolute references still resolve without it.
    base_ = std::move(url);
  }

  Result<std::string> Resolve(std::string_view reference) const {
    // A copy of its own, because libcurl needs a NUL-terminated string and a view does not promise
    // one.
    const std::string text(Trim(reference));
    if (text.find('\0') != std::string::npos) {
      return Status::Error(Quoted(text) + " is not a valid address: it holds a NUL byte");
    }
    // A scheme libcurl does not know ("skd", "data") is refused by name
    // before it would fail to parse.
    if (const std::string_view scheme = SchemeOf(text); !scheme.empty() && !IsHttpScheme(scheme)) {
      return NotHttp(text, text, scheme);
    }
    // Setting an address changes the handle it is set on, so each call works on a duplicate and
    // the parsed base stays as it was for the next one. Without a base an empty handle is used, on
    // which only an absolute address can be set.
    CurlUrl url(base_ != nullptr ? curl_url_dup(base_.get()) : curl_url());
    if (url == nullptr) return Status::Error("out of memory while resolving " + Quoted(text));
    // On a handle that already holds an address, libcurl resolves a relative one against it.
    // CURLU_URLENCODE encodes characters such as spaces, which would otherwise make the address
    // invalid.
    const CURLUcode set = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                       CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
    if (set != CURLUE_OK) {
      std::string message = Quoted(text) + " is not a valid address (" + CurlError(set) + ")";
      if (base_ == nullptr) {
        message += "; it was read from " + Quoted(base_text_) + ", which is not one either";
      }
      return Status::Error(message);
    }
    char* scheme_part = nullptr;
    char* url_part = nullptr;
    const CURLUcode got_scheme = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_part, 0);
    // Each pointer gets its owner before the codes are checked, so one that was delivered is still
    // freed when the other call failed.
    CurlText scheme(scheme_part);
    const CURLUcode got_url = curl_url_get(url.get(), CURLUPART_URL, &url_part, 0);
    CurlText resolved(url_part);
    if (got_scheme != CURLUE_OK || got_url != CURLUE_OK) {
      return Status::Error(Quoted(text) + " is not a valid address (" +
                           CurlError(got_scheme != CURLUE_OK ? got_scheme : got_url) + ")");
    }
    if (!IsHttpScheme(scheme.get())) return NotHttp(text, resolved.get(), scheme.get());
    return std::string(resolved.get());
  }

 private:
  std::string base_text_;
  CurlUrl base_;  // null when the base is not a valid address
};

// --- Values --------------------------------------------------------------

// A decimal integer from 0 to the largest int64_t, digits only.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  text = Trim(text);
  // The digits are checked first because from_chars would accept a leading minus sign.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value that does not fit, so 9223372036854775807 passes and
  // 9223372036854775808 is refused rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number of seconds, "10" or "9.976", from 0 to kMaxSeconds.
std::optional<double> ParseSeconds(std::string_view text) {
  text = Trim(text);
  // Letting only digits and dots through keeps out signs, exponents and the words "inf" and "nan",
  // which from_chars can read as numbers.
  if (text.empty() || !std::all_of(text.begin(), text.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Stopping early is a failure too: "1.2.3" is read as 1.2 and leaves ".3" over.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < 0 || value > kMaxSeconds) return std::nullopt;
  return value;
}

// "length[@offset]" of EXT-X-BYTERANGE and of EXT-X-MAP's BYTERANGE.
struct RangeText {
  int64_t length = 0;
  std::optional<int64_t> offset;
};

std::optional<RangeText> ParseRange(std::string_view text) {
  const size_t at = text.find('@');
  // Without an "@", `at` is npos and substr gives the whole text. "1000@2000" gives length 1000
  // here and offset 2000 below.
  const std::optional<int64_t> length = ParseDecimal(text.substr(0, at));
  if (!length || *length < 1) return std::nullopt;
  RangeText range{*length, std::nullopt};
  if (at != std::string_view::npos) {
    range.offset = ParseDecimal(text.substr(at + 1));
    // An "@" with no number after it is malformed, not a missing offset. The limit ensures that
    // offset + length, the end of the range, fits in an int64_t.
    if (!range.offset || *range.offset > std::numeric_limits<int64_t>::max() - *length) {
      return std::nullopt;
    }
  }
  return range;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key's IV: "0x" (or "0X") and 32 hexadecimal digits.
std::optional<std::array<uint8_t, 16>> ParseIv(std::string_view text) {
  text = Trim(text);
  // 34 is the two characters of the prefix and two digits for each of the 16 bytes; shorter values
  // are not padded.
  if (text.size() != 34 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < iv.size(); ++i) {
    // Byte i comes from characters 2 + 2i and 3 + 2i, high digit first: in "0x1F..." byte 0 is 1 *
    // 16 + 15 = 31.
    const int high = HexDigit(text[2 + 2 * i]);
    const int low = HexDigit(text[3 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    iv[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return iv;
}

// --- Attribute lists ------------------------------------------------------

// The NAME=VALUE list of a tag, values quoted ("a, b") or not. Space around
// names, values and commas is ignored; a quote left open runs to the line's
// end. Names are matched regardless of case; the first of a name counts.
class AttributeList {
 public:
  // Names and values are kept as views into `text`, so the list must not outlive the line it was
  // made from. Each round of the loop takes one entry and leaves pos after its comma.
  explicit AttributeList(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t stop = text.find_first_of("=,", pos);
      // When neither sign is found, stop - pos is a huge count, which substr cuts down to the rest
      // of the text.
      const std::string_view name = Trim(text.substr(pos, stop - pos));
      if (stop == std::string_view::npos || text[stop] == ',') {
        // A name without a value: skipped.
        pos = stop == std::string_view::npos ? text.size() : stop + 1;
        continue;
      }
      pos = stop + 1;
      while (pos < text.size() && IsAsciiSpace(text[pos])) ++pos;
      std::string_view value;
      // A quoted value is ended by its quote, not by a comma, so CODECS="a,b" stays one value. The
      // text inside is taken as it stands, without trimming.
      if (pos < text.size() && text[pos] == '"') {
        const size_t close = text.find('"', pos + 1);
        value = text.substr(pos + 1, close == std::string_view::npos ? close : close - pos - 1);
        pos = close == std::string_view::npos ? text.size() : close + 1;
        // Whatever follows the closing quote up to the comma is dropped.
        const size_t comma = text.find(',', pos);
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
      } else {
        const size_t comma = text.find(',', pos);
        value = Trim(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
      }
      // An entry such as "=5" has been stepped over like any other but has no name to be found by.
      if (!name.empty()) attributes_.emplace_back(name, value);
    }
  }

  std::optional<std::string_view> Find(std::string_view name) const {
    for (const auto& [key, value] : attributes_) {
      if (EqualFold(key, name)) return value;
    }
    return std::nullopt;
  }

  // An absent attribute and an empty one both give an empty string; callers that must tell them
  // apart use Find.
  std::string Text(std::string_view name) const { return std::string(Find(name).value_or("")); }

  bool Yes(std::string_view name) const { return EqualFold(Find(name).value_or(""), "YES"); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> attributes_;
};

// --- The parser -----------------------------------------------------------

// Reads a playlist line by line. Tags before a URI line describe it; the tags
// that hold for all later segments (key, init section) stay in force.
class Parser {
 public:
  explicit Parser(const std::string& base_url) : resolver_(base_url) {}

  Status ReadLine(size_t number, std::string_view line) {
    // Kept for tags whose error may only show on a later line, which then has to name the line of
    // the tag.
    line_ = number;
    if (line.empty()) return Status();
    if (line[0] != '#') return ReadUri(line);
    // Comments and tags this reader does not know are skipped.
    if (line.substr(0, 4) != "#EXT") return Status();
    // Only the first colon separates name from value, so an address in the value keeps its own.
    const size_t colon = line.find(':');
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : Trim(line.substr(colon + 1));
    return ReadTag(name, value);
  }

  Result<Playlist> Finish() {
    // This check comes first: a playlist that stops after the tag would otherwise lose that stream
    // without a word.
    if (variant_) {
      return Status::Error("line " + std::to_string(variant_line_) +
                           ": #EXT-X-STREAM-INF is not followed by the address of its stream");
    }
    if (!master_.variants.empty()) return Playlist(std::move(master_));
    // Renditions next to segments are not an error; the media playlist is returned and they are
    // dropped.
    if (!master_.renditions.empty() && media_.segments.empty()) {
      return Status::Error(
          "the playlist lists renditions (#EXT-X-MEDIA) but no stream (#EXT-X-STREAM-INF) to play "
          "them with");
    }
    // A header with nothing after it ends here as well, as a media playlist without segments.
    return Playlist(std::move(media_));
  }

 private:
  Status ReadTag(std::string_view name, std::string_view value) {
    if (name == "#EXTINF") return ReadDuration(value);
    if (name == "#EXT-X-TARGETDURATION") {
      const std::optional<double> seconds = ParseSeconds(value);
      if (!seconds) return Invalid("#EXT-X-TARGETDURATION", value, SecondsExpected());
      media_.target_duration = *seconds;
      return Status();
    }
    if (name == "#EXT-X-MEDIA-SEQUENCE") return ReadMediaSequence(value);
    if (name == "#EXT-X-BYTERANGE") {
      const std::optional<RangeText> range = ParseRange(value);
      if (!range) return Invalid("#EXT-X-BYTERANGE", value, RangeExpected());
      // The range can only be completed when the address it applies to is known, so it waits with
      // its own line number for SegmentRange.
      range_ = PendingRange{*range, line_};
      return Status();
    }
    if (name == "#EXT-X-DISCONTINUITY") {
      discontinuity_ = true;
      return Status();
    }
    if (name == "#EXT-X-ENDLIST") {
      media_.ended = true;
      return Status();
    }
    if (name == "#EXT-X-KEY") return ReadKey(AttributeList(value));
    if (name == "#EXT-X-MAP") return ReadMap(AttributeList(value));
    if (name == "#EXT-X-STREAM-INF") return ReadStreamInf(AttributeList(value));
    if (name == "#EXT-X-MEDIA") return ReadMedia(AttributeList(value));
    return Status();
  }

  Status ReadDuration(std::string_view value) {
    // "#EXTINF:<seconds>,[<title>]"; the title is not kept.
    const std::string_view seconds_text = value.substr(0, value.find(','));
    const std::optional<double> seconds = ParseSeconds(seconds_text);
    if (!seconds) return Invalid("#EXTINF", seconds_text, SecondsExpected());
    duration_ = *seconds;
    return Status();
  }

  Status ReadMediaSequence(std::string_view value) {
    // Every segment's number must fit in an int64_t.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() - int64_t{kMaxSegments};
    const std::optional<int64_t> sequence = ParseDecimal(value);
    if (!sequence || *sequence > kMax) {
      return Invalid("#EXT-X-MEDIA-SEQUENCE", value,
                     "a whole number from 0 to " + std::to_string(kMax));
    }
    // AddSegment works out each number from media_sequence at once, so a change after the first
    // segment would break the count between earlier and later ones.
    if (!media_.segments.empty()) {
      return Status::Error("#EXT-X-MEDIA-SEQUENCE comes after the first segment, not before it");
    }
    media_.media_sequence = *sequence;
    return Status();
  }

  Status ReadKey(const AttributeList& attributes) {
    const std::optional<std::string_view> method = attributes.Find("METHOD");
    if (!method || method->empty()) return Status::Error("#EXT-X-KEY has no METHOD");
    // The new key is built aside, since the one in force may have to be kept in its place at the
    // end.
    SegmentKey key;
    key.method_name = Shown(*method);
    if (EqualFold(*method, "NONE")) {
      // Replaces the key in force like any other, so the segments that follow carry a key of
      // method kNone.
      key.method = SegmentKey::Method::kNone;
    } else if (!EqualFold(*method, "AES-128")) {
      // SAMPLE-AES and the like: the segments are refused when they are
      // reached, by this name. Their key's address is not read.
      key.method = SegmentKey::Method::kOther;
    } else if (const std::string_view format = attributes.Find("KEYFORMAT").value_or("");
               !format.empty() && !EqualFold(format, "identity")) {
      // A key delivered by a DRM system, not a plain 16-byte key.
      key.method = SegmentKey::Method::kOther;
      key.method_name += " (KEYFORMAT=" + Shown(format) + ")";
    } else {
      key.method = SegmentKey::Method::kAes128;
      const std::string_view uri = attributes.Find("URI").value_or("");
      if (uri.empty()) return Status::Error("#EXT-X-KEY with METHOD=AES-128 has no URI");
      Result<std::string> resolved = Resolve(uri);
      if (!resolved.ok()) return resolved.status().Prefixed("the key's URI ");
      key.uri = std::move(resolved).value();
      // A missing IV leaves key.iv empty, while one that is present but malformed is an error.
      if (const std::optional<std::string_view> iv = attributes.Find("IV")) {
        key.iv = ParseIv(*iv);
        if (!key.iv) return Invalid("the IV of #EXT-X-KEY", *iv, "0x and 32 hexadecimal digits");
      }
    }
    // Keys listed together apply to the same segments in different formats:
    // one this reader can use is kept over one it cannot.
    const bool usable_kept = key_since_segment_ && key_.method == SegmentKey::Method::kAes128;
    // With AES-128 and then SAMPLE-AES before one segment, AES-128 stays; in the reverse order it
    // replaces the other. Once a segment has been added key_since_segment_ is false, so a later
    // SAMPLE-AES does take over. NONE replaces whatever was there.
    if (!(usable_kept && key.method == SegmentKey::Method::kOther)) key_ = std::move(key);
    key_since_segment_ = true;
    return Status();
  }

  Status ReadMap(const AttributeList& attributes) {
    const std::string_view uri = attributes.Find("URI").value_or("");
    if (uri.empty()) return Status::Error("#EXT-X-MAP has no URI");
    InitSection map;
    Result<std::string> resolved = Resolve(uri);
    if (!resolved.ok()) return resolved.status().Prefixed("the URI of #EXT-X-MAP ");
    map.uri = std::move(resolved).value();
    if (const std::optional<std::string_view> text = attributes.Find("BYTERANGE")) {
      const std::optional<RangeText> range = ParseRange(*text);
      if (!range) return Invalid("the BYTERANGE of #EXT-X-MAP", *text, RangeExpected());
      // A missing offset means the start of the file here; unlike a segment's range, it does not
      // follow an earlier one.
      map.range = ByteRange{range->offset.value_or(0), range->length};
    }
    // The same section again (after each discontinuity, say) stays one.
    if (map_ < 0 || media_.maps[static_cast<size_t>(map_)] != map) {
      // Only the section in force is compared, so the order A, B, A stores three entries. Entries
      // are only ever appended, which keeps the indexes held by earlier segments valid.
      media_.maps.push_back(std::move(map));
      map_ = static_cast<int>(media_.maps.size() - 1);
    }
    return Status();
  }

  Status ReadStreamInf(const AttributeList& attributes) {
    // Accepting a second tag would overwrite the pending variant and lose the first stream.
    if (variant_) {
      return Status::Error("#EXT-X-STREAM-INF follows the one on line " +
                           std::to_string(variant_line_) + ", which has no address");
    }
    Variant variant;
    if (const std::optional<std::string_view> bandwidth = attributes.Find("BANDWIDTH")) {
      const std::optional<int64_t> bits = ParseDecimal(*bandwidth);
      if (!bits) return Invalid("the BANDWIDTH of #EXT-X-STREAM-INF", *bandwidth, "a whole number");
      variant.bandwidth = *bits;
    }
    variant.codecs = attributes.Text("CODECS");
    variant.resolution = attributes.Text("RESOLUTION");
    variant.audio_group = attributes.Text("AUDIO");
    // Held back until ReadUri meets the address; a variant joins the list only when it is
    // complete.
    variant_ = std::move(variant);
    variant_line_ = line_;
    return Status();
  }

  Status ReadMedia(const AttributeList& attributes) {
    Rendition rendition;
    rendition.type = attributes.Text("TYPE");
    rendition.group_id = attributes.Text("GROUP-ID");
    rendition.name = attributes.Text("NAME");
    rendition.language = attributes.Text("LANGUAGE");
    rendition.is_default = attributes.Yes("DEFAULT");
    rendition.autoselect = attributes.Yes("AUTOSELECT");
    // The address is optional. A rendition without one is still listed with an empty uri, and
    // AudioRenditionOf passes over it.
    if (const std::string_view uri = attributes.Find("URI").value_or(""); !uri.empty()) {
      Result<std::string> resolved = Resolve(uri);
      if (!resolved.ok()) return resolved.status().Prefixed("the URI of #EXT-X-MEDIA ");
      rendition.uri = std::move(resolved).value();
    }
    master_.renditions.push_back(std::move(rendition));
    return Status();
  }

  Status ReadUri(std::string_view uri) {
    // The pending variant alone decides what an address line means: with one it is a stream,
    // without one a segment.
    if (variant_) return AddVariant(uri);
    return AddSegment(uri);
  }

  Status AddVariant(std::string_view uri) {
    if (!media_.segments.empty()) return Mixed();
    Result<std::string> resolved = Resolve(uri);
    if (!resolved.ok()) return resolved.status();
    variant_->uri = std::move(resolved).value();
    master_.variants.push_back(std::move(*variant_));
    // Moving from an optional does not empty it; without the reset the next address would be taken
    // for another stream.
    variant_.reset();
    return Status();
  }

  Status AddSegment(std::string_view uri) {
    // Each segment needs its own duration, because the one before it was cleared when that segment
    // was added.
    if (!duration_) return Status::Error("the segment address " + Quoted(uri) + " has no #EXTINF");
    if (!master_.variants.empty()) return Mixed();
    if (media_.segments.size() >= kMaxSegments) {
      return Status::Error("the playlist lists more than " + std::to_string(kMaxSegments) +
                           " segments");
    }
    Result<std::string> resolved = Resolve(uri);
    if (!resolved.ok()) return resolved.status();
    MediaSegment segment;
    segment.uri = std::move(resolved).value();
    segment.duration = *duration_;
    // The size is read before this segment is added: with a media sequence of 100 the third
    // segment gets 100 + 2 = 102.
    segment.sequence = media_.media_sequence + static_cast<int64_t>(media_.segments.size());
    if (range_) {
      // The resolved address is passed, so two spellings that resolve to the same text share one
      // running range.
      Result<ByteRange> range = SegmentRange(segment.uri);
      if (!range.ok()) return range.status();
      segment.range = range.value();
    }
    segment.discontinuity = discontinuity_;
    segment.key = key_;
    segment.map = map_;
    // Resolve has already counted the segment's address; this adds the copy of the key made for
    // this segment. The init section costs nothing more, as it is held by index.
    if (Status stored = Store(segment.key.uri.size() + segment.key.method_name.size());
        !stored.ok()) {
      return stored;
    }
    media_.segments.push_back(std::move(segment));
    // What described this segment alone is cleared, or it would leak into the next one. key_ and
    // map_ stay, as they hold until replaced.
    duration_.reset();
    range_.reset();
    discontinuity_ = false;
    key_since_segment_ = false;
    return Status();
  }

  // The pending EXT-X-BYTERANGE of the segment at `uri`, its offset made
  // absolute: without one, the range follows the previous range of the same
  // resource.
  Result<ByteRange> SegmentRange(const std::string& uri) {
    const PendingRange pending = *range_;
    int64_t offset = 0;
    auto previous_end = range_ends_.find(uri);
    // After "1000@2000" the stored end is 3000, so a plain "500" for the same address covers 3000
    // to 3500 and moves the end to 3500. A segment without a range leaves the stored end alone.
    if (pending.range.offset) {
      offset = *pending.range.offset;
    } else if (previous_end == range_ends_.end()) {
      return Status::Error("#EXT-X-BYTERANGE on line " + std::to_string(pending.line) +
                           " has no offset, and no earlier segment has a range of " + Quoted(uri) +
                           " for it to follow");
    } else {
      offset = previous_end->second;
      if (offset > std::numeric_limits<int64_t>::max() - pending.range.length) {
        return Status::Error("#EXT-X-BYTERANGE on line " + std::to_string(pending.line) +
                             " reaches beyond the largest offset");
      }
    }
    // Cannot overflow: ParseRange checked the sum for a given offset, and the branch above checked
    // it for a continued one.
    const int64_t end = offset + pending.range.length;
    if (previous_end == range_ends_.end()) {
      // A new map entry keeps its own copy of the address, which counts against the budget too.
      if (Status stored = Store(uri.size()); !stored.ok()) return stored;
      range_ends_.emplace(uri, end);
    } else {
      previous_end->second = end;
    }
    return ByteRange{offset, pending.range.length};
  }

  Result<std::string> Resolve(std::string_view reference) {
    Result<std::string> resolved = resolver_.Resolve(reference);
    if (!resolved.ok()) return resolved;
    if (Status stored = Store(resolved.value().size()); !stored.ok()) return stored;
    return resolved;
  }

  Status Store(size_t bytes) {
    // The total only grows: text that is later replaced or dropped, such as an old key's address,
    // stays counted.
    stored_bytes_ += bytes;
    if (stored_bytes_ <= kMaxStoredBytes) return Status();
    return Status::Error("the playlist's addresses take more than " +
                         std::to_string(kMaxStoredBytes / (1024 * 1024)) + " MiB");
  }

  static Status Mixed() {
    return Status::Error(
        "the playlist lists both streams (#EXT-X-STREAM-INF) and segments (#EXTINF): it is "
        "neither a master nor a media playlist");
  }

  // Gives messages such as: #EXTINF is "abc", not a number of seconds from 0 to 1000000.
  static Status Invalid(std::string_view what, std::string_view value,
                        const std::string& expected) {
    return Status::Error(std::string(what) + " is " + Quoted(value) + ", not " + expected);
  }

  static std::string SecondsExpected() {
    // The cast makes to_string print 1000000 and not 1000000.000000.
    return "a number of seconds from 0 to " + std::to_string(static_cast<int64_t>(kMaxSeconds));
  }

  static std::string RangeExpected() {
    return "a length of at least 1 and an optional offset, as in \"1000@2000\"";
  }

  // An attribute's value as shown in a later message.
  static std::string Shown(std::string_view value) {
    // The result is stored in the key and copied into each segment, so its length is limited here.
    return std::string(Utf8Prefix(WithoutControlCharacters(value), kMaxQuotedBytes));
  }

  struct PendingRange {
    RangeText range;
    size_t line = 0;
  };

  UrlResolver resolver_;
  size_t line_ = 0;
  size_t stored_bytes_ = 0;
  MasterPlaylist master_;
  MediaPlaylist media_;

  // What the tags since the last URI line say about the next one.
  std::optional<double> duration_;
  std::optional<PendingRange> range_;
  bool discontinuity_ = false;
  std::optional<Variant> variant_;
  size_t variant_line_ = 0;

  // What holds until a later tag changes it.
  SegmentKey key_;
  bool key_since_segment_ = false;  // an EXT-X-KEY since the last segment
  // Index into media_.maps of the init section in force; -1 until the first EXT-X-MAP.
  int map_ = -1;
  // Where the last range of each resource ends.
  std::unordered_map<std::string, int64_t> range_ends_;
};

// The next line of `text` from `pos`, which moves past its end (LF, CRLF or a
// lone CR).
std::string_view NextLine(std::string_view text, size_t& pos) {
  // With no line end left, find_first_of gives npos and min turns it into the end of the text, so
  // a last line without a line break is still returned.
  const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
  const std::string_view line = text.substr(pos, end - pos);
  pos = end;
  // CRLF must be passed as one end, or each would add an empty line and upset the numbering. In
  // "a\r\nb" the line is "a" and pos goes from 1 to 3.
  if (pos < text.size()) pos += text.substr(pos, 2) == "\r\n" ? 2 : 1;
  return line;
}

bool IsHeader(std::string_view line) {
  constexpr std::string_view kHeader = "#EXTM3U";
  // The name must end there or be followed by white space, so "#EXTM3U8" is not a header.
  return line.substr(0, kHeader.size()) == kHeader &&
         (line.size() == kHeader.size() || IsAsciiSpace(line[kHeader.size()]));
}

}  // namespace

Result<std::string> ResolveHttpUri(const std::string& base, const std::string& reference) {
  return UrlResolver(base).Resolve(reference);
}

Result<Playlist> ParsePlaylist(std::string_view text, const std::string& base_url) {
  if (text.size() > kMaxPlaylistBytes) {
    return Status::Error("the playlist is larger than " +
                         std::to_string(kMaxPlaylistBytes / (1024 * 1024)) + " MiB");
  }
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // A byte order mark is not white space, so left in place it would make the header check fail.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  Parser parser(base_url);
  bool header_seen = false;
  size_t pos = 0;
  for (size_t number = 1; pos < text.size(); ++number) {
    const std::string_view line = Trim(NextLine(text, pos));
    if (!header_seen) {
      // Blank lines before the header are allowed but still counted, so the numbers in messages
      // match the text.
      if (line.empty()) continue;
      if (!IsHeader(line)) {
        return Status::Error("not an HLS playlist: it does not start with #EXTM3U");
      }
      header_seen = true;
      continue;
    }
    if (Status read = parser.ReadLine(number, line); !read.ok()) {
      return read.Prefixed("line " + std::to_string(number) + ": ");
    }
  }
  // Reached for a text that is empty or holds nothing but blank lines.
  if (!header_seen) return Status::Error("not an HLS playlist: it does not start with #EXTM3U");
  return parser.Finish();
}

namespace {

// The number after (`after_x`) or before the "x" of a RESOLUTION value.
int ResolutionPart(const std::string& resolution, bool after_x) {
  // For "1920x1080" the "x" is at index 4, which gives 1920 before it and 1080 after it. A value
  // that cannot be read counts as 0.
  const size_t x = resolution.find_first_of("xX");
  if (x == std::string::npos) return 0;
  const std::string part = after_x ? resolution.substr(x + 1) : resolution.substr(0, x);
  // Six digits at most always fit in an int, so stoi below cannot throw.
  if (part.empty() || part.size() > 6 ||
      part.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoi(part);
}

}  // namespace

int VariantHeight(const Variant& variant) { return ResolutionPart(variant.resolution, true); }
int VariantWidth(const Variant& variant) { return ResolutionPart(variant.resolution, false); }

size_t ChooseVariant(const std::vector<Variant>& variants, std::string_view selection,
                     int max_height) {
  // 0 is no valid index for an empty list; the caller has to check for that before using it.
  if (variants.empty()) return 0;
  auto by_quality = [&variants](size_t a, size_t b) {
    const Variant& x = variants[a];
    const Variant& y = variants[b];
    return std::make_tuple(VariantHeight(x), VariantWidth(x), x.bandwidth) <
           std::make_tuple(VariantHeight(y), VariantWidth(y), y.bandwidth);
  };
  std::vector<size_t> order;
  for (size_t i = 0; i < variants.size(); ++i) {
    // A variant without a readable resolution has height 0 and so passes any limit. A max_height
    // of 0 or less means no limit.
    if (max_height <= 0 || VariantHeight(variants[i]) <= max_height) order.push_back(i);
  }
  if (order.empty()) {
    // Nothing is as small as asked: the smallest there is.
    std::vector<size_t> all(variants.size());
    std::iota(all.begin(), all.end(), size_t{0});
    // The selection plays no part here: the lowest height is taken, then width, then bandwidth,
    // and the first listed among equals.
    return *std::min_element(all.begin(), all.end(), by_quality);
  }
  if (EqualFold(selection, "best") || EqualFold(selection, "worst")) {
    std::stable_sort(order.begin(), order.end(), by_quality);
    // The sort is stable, so among equals "best" gives the one listed last and "worst" the one
    // listed first.
    return EqualFold(selection, "best") ? order.back() : order.front();
  }
  std::stable_sort(order.begin(), order.end(), [&variants](size_t a, size_t b) {
    return variants[a].bandwidth < variants[b].bandwidth;
  });
  // Any other selection gets the middle by bandwidth, the lower of the two for an even count: of 4
  // it takes index 3 / 2 = 1, of 3 index 1.
  return order[(order.size() - 1) / 2];
}

std::optional<Rendition> AudioRenditionOf(const MasterPlaylist& master, const Variant& variant) {
  if (variant.audio_group.empty()) return std::nullopt;
  const Rendition* first = nullptr;
  for (const Rendition& rendition : master.renditions) {
    // A rendition without an address offers nothing separate to fetch, so it is skipped even when
    // it is the default.
    if (rendition.type != "AUDIO" || rendition.group_id != variant.audio_group ||
        rendition.uri.empty()) {
      continue;
    }
    // A default ends the search wherever it stands in the list; otherwise the first match is used.
    if (rendition.is_default) return rendition;
    if (first == nullptr) first = &rendition;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

}  // namespace strandway::hopper
