#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "hopper/playlist.h"

// DASH manifests (MPD, ISO/IEC 23009-1) as the segmented-stream plug-in reads
// them: a plain description of each period's representations and the
// segments each is fetched as.
namespace strandway::hopper {

// The most segments a whole manifest may list, over all its representations.
inline constexpr size_t kMaxManifestSegments = 4 * kMaxSegments;

struct DashSegment {
  std::string uri;  // absolute
  std::optional<ByteRange> range;
  double start = 0;     // seconds on the presentation's timeline
  double duration = 0;  // seconds
};

struct DashRepresentation {
  enum class Kind { kVideo, kAudio, kOther };
  std::string id;
  Kind kind = Kind::kOther;
  std::string mime_type;
  std::string codecs;
  int64_t bandwidth = 0;
  int width = 0;
  int height = 0;
  // A ContentProtection element on the representation or its adaptation
  // set: DRM, which Strandway does not download.
  bool protected_by_drm = false;
  // The initialisation segment; none when the segments stand alone.
  std::optional<InitSection> init;
  // SegmentBase with an indexRange: the segments are those of the sidx box
  // at this byte range, read with ParseSegmentIndex; `segments` is empty
  // then, and `index_media` is the media file they are ranges of.
  std::optional<InitSection> index;
  std::string index_media;
  std::vector<DashSegment> segments;
};

struct DashPeriod {
  double start = 0;     // seconds
  double duration = 0;  // seconds; 0 when the manifest does not say
  std::vector<DashRepresentation> representations;
};

struct DashManifest {
  bool dynamic = false;              // type="dynamic": a live stream, read again for new segments
  double duration = 0;               // mediaPresentationDuration in seconds; 0 when absent
  double minimum_update_period = 0;  // seconds; 0 when absent
  std::vector<DashPeriod> periods;
};

// Whether `text` looks like an MPD: XML (after a byte order mark and white
// space) whose first element is named MPD.
bool LooksLikeMpd(std::string_view text);

// Parses the MPD read from `base_url` (its final address, after redirects),
// against which BaseURL elements (at the MPD, Period, AdaptationSet and
// Representation levels, each against the one above) and segment addresses
// are resolved. Segments are described by SegmentTemplate ($Number$ with a
// duration, or $Number$ / $Time$ with a SegmentTimeline, r repeats
// included; $RepresentationID$, $Bandwidth$, $$ and %0Nd widths),
// SegmentList (SegmentURL media and mediaRange) or SegmentBase (one file,
// its Initialization range, its indexRange); each may sit at any of the
// levels, inheriting attributes from the levels above. A dynamic manifest's
// $Number$ template without a timeline lists the segments complete at
// `now` within its timeShiftBufferDepth (the last three when it gives
// none). Fails with a text a user can act on for: text that is not XML or
// whose root is not MPD, a document with a DTD, one larger than
// kMaxPlaylistBytes, more than kMaxSegments segments in a representation or
// kMaxManifestSegments in all, addresses that are not http or https once
// resolved, an unknown template identifier, and malformed durations, times
// and ranges of the parts it reads.
Result<DashManifest> ParseMpd(std::string_view text, const std::string& base_url,
                              std::chrono::system_clock::time_point now);

// The byte ranges and durations of the subsegments that the sidx box in
// `bytes` lists; `bytes` was read from `offset` of `media_uri` (the
// indexRange). The first box named sidx in `bytes` is read. Fails for bytes
// without a whole sidx box, one that refers to further index boxes, or more
// than kMaxSegments references.
Result<std::vector<DashSegment>> ParseSegmentIndex(std::string_view bytes, int64_t offset,
                                                   const std::string& media_uri);

// Of a period's representations, the video to take: the best (height, then
// width, then bandwidth) of at most `max_height` lines when above 0, the
// lowest when none is that small; and the audio: the highest bandwidth.
// Representations under DRM are never taken. Either is absent when the
// period has none of its kind.
struct DashChoice {
  std::optional<size_t> video;
  std::optional<size_t> audio;
};
DashChoice ChooseRepresentations(const DashPeriod& period, int max_height);

}  // namespace strandway::hopper
