#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

// HLS playlists (RFC 8216) as the segmented-stream plug-in reads them.
namespace strandway::hopper {

// The largest playlist text read, and the most segments one may list.
inline constexpr size_t kMaxPlaylistBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxSegments = 100000;

// A part of a resource: `length` bytes from `offset`.
struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// How the segments after an EXT-X-KEY tag are encrypted.
struct SegmentKey {
  enum class Method { kNone, kAes128, kOther };
  Method method = Method::kNone;
  // The METHOD attribute as written ("SAMPLE-AES"), for the error about it.
  std::string method_name = "NONE";
  // The key's absolute address (kAes128).
  std::string uri;
  // The IV attribute; without it the segment's media sequence number is the IV.
  std::optional<std::array<uint8_t, 16>> iv;
  bool operator==(const SegmentKey&) const = default;
};

// An EXT-X-MAP: the initialisation section of the segments after it (fMP4).
struct InitSection {
  std::string uri;  // absolute
  std::optional<ByteRange> range;
  bool operator==(const InitSection&) const = default;
};

struct MediaSegment {
  std::string uri;                 // absolute
  double duration = 0;             // EXTINF, in seconds
  int64_t sequence = 0;            // media sequence number
  std::optional<ByteRange> range;  // EXT-X-BYTERANGE, offset made absolute
  bool discontinuity = false;      // EXT-X-DISCONTINUITY before this segment
  SegmentKey key;
  // Index into MediaPlaylist::maps of the init section in force; -1 for none.
  int map = -1;
};

struct MediaPlaylist {
  double target_duration = 0;  // EXT-X-TARGETDURATION
  int64_t media_sequence = 0;  // EXT-X-MEDIA-SEQUENCE of the first segment
  bool ended = false;          // EXT-X-ENDLIST: no segment will be added
  // The bit rate, in bits a second, that the variant or representation it
  // was chosen as gives (the BANDWIDTH of its EXT-X-STREAM-INF); 0 when
  // none is given. Not read from the playlist's own text.
  int64_t bandwidth = 0;
  std::vector<InitSection> maps;
  std::vector<MediaSegment> segments;
};

// An EXT-X-STREAM-INF entry.
struct Variant {
  std::string uri;  // absolute
  int64_t bandwidth = 0;
  std::string codecs;
  std::string resolution;
  std::string audio_group;  // AUDIO attribute; empty when none
};

// An EXT-X-MEDIA entry.
struct Rendition {
  std::string type;  // AUDIO, VIDEO, SUBTITLES, CLOSED-CAPTIONS
  std::string group_id;
  std::string name;
  std::string language;
  bool is_default = false;
  bool autoselect = false;
  std::string uri;  // absolute; empty when the rendition is in the variant itself
};

struct MasterPlaylist {
  std::vector<Variant> variants;
  std::vector<Rendition> renditions;
};

using Playlist = std::variant<MasterPlaylist, MediaPlaylist>;

// Parses a playlist read from `base_url` (its final address, after
// redirects), against which relative URIs are resolved. Accepts CRLF line
// ends, a UTF-8 byte order mark and blank lines; ignores unknown tags.
// Fails with a text a user can act on for: a text that does not start with
// #EXTM3U, one larger than kMaxPlaylistBytes or listing more than
// kMaxSegments segments, any URI (segment, key, map, variant, rendition)
// that is not http or https once resolved, malformed values of the tags it
// reads (EXTINF, EXT-X-BYTERANGE, a key's IV), and a text with both variants
// and segments.
Result<Playlist> ParsePlaylist(std::string_view text, const std::string& base_url);

// Resolves `reference` against `base` (both as in a browser); fails for a
// result that is not an http or https address.
Result<std::string> ResolveHttpUri(const std::string& base, const std::string& reference);

// The lines and columns of a RESOLUTION attribute ("1280x720"); 0 for one
// that is missing or malformed.
int VariantHeight(const Variant& variant);
int VariantWidth(const Variant& variant);

// The variant a selection names, among those of at most `max_height` lines
// when it is above 0 (a variant without RESOLUTION fits any cap; when none
// fits, the lowest variant is taken). "best" is the highest by resolution
// (lines, then columns), then BANDWIDTH; "worst" the lowest in that order;
// "middle" (and anything else) the middle one by BANDWIDTH, the lower of the
// two middle ones for an even count. Equal variants keep the playlist's
// order. REQUIRES: `variants` not empty.
size_t ChooseVariant(const std::vector<Variant>& variants, std::string_view selection,
                     int max_height = 0);

// The audio rendition a variant plays with: of the AUDIO renditions of its
// group that have a URI, the DEFAULT=YES one, else the first. Nothing when
// the variant has no group or its audio is in the variant itself.
std::optional<Rendition> AudioRenditionOf(const MasterPlaylist& master, const Variant& variant);

}  // namespace strandway::hopper
