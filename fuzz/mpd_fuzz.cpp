// Feeds arbitrary text to the DASH manifest reader, and the bytes after its
// first line to the sidx reader. Every input must give a value: no crash,
// no exception, no sanitizer report, and a description that keeps the
// reader's contract; the representations are chosen and turned into tracks
// for every manifest read.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "hopper/dash_tracks.h"
#include "hopper/mpd.h"

namespace {

using namespace strandway::hopper;

// An https base, passed to both readers, so that a relative reference has an absolute address to
// resolve against and the checks can demand an http or https address everywhere.
const std::string kBase = "https://cdn.example.com/live/a/manifest.mpd?token=1";
// 2027-01-03T17:00:00Z, so that live manifests read the same every run.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1798995600)};

// Aborts rather than asserts, so a broken rule ends the run as a crash even where NDEBUG is
// defined.
void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsHttpAddress(const std::string& uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// No range passes. The end is tested by subtraction because offset + length could itself overflow:
// with length 10, an offset of max - 10 passes and max - 9 fails. Length is tested first, so the
// subtraction cannot overflow either.
bool RangeHolds(const std::optional<ByteRange>& range) {
  return !range || (range->offset >= 0 && range->length > 0 &&
                    range->offset <= std::numeric_limits<int64_t>::max() - range->length);
}

void CheckManifest(const DashManifest& manifest, std::string_view index_bytes) {
  size_t total = 0;
  for (const DashPeriod& period : manifest.periods) {
    Check(std::isfinite(period.start) && std::isfinite(period.duration) && period.duration >= 0);
    for (const DashRepresentation& rep : period.representations) {
      Check(rep.segments.size() <= kMaxSegments);
      total += rep.segments.size();
      Check(rep.width >= 0 && rep.height >= 0 && rep.bandwidth >= 0);
      if (rep.init) Check(IsHttpAddress(rep.init->uri) && RangeHolds(rep.init->range));
      // A representation with an index lists no segments of its own yet. The range's presence is
      // tested separately, since RangeHolds accepts a missing one.
      if (rep.index) {
        Check(IsHttpAddress(rep.index->uri) && rep.index->range && RangeHolds(rep.index->range));
        Check(rep.segments.empty() && IsHttpAddress(rep.index_media));
      }
      for (const DashSegment& segment : rep.segments) {
        Check(IsHttpAddress(segment.uri) && RangeHolds(segment.range));
        Check(std::isfinite(segment.duration) && segment.duration >= 0);
      }
    }
    // The choices are positions in this period's representations, so each is bounds-checked before
    // it is used.
    const DashChoice choice = ChooseRepresentations(period, 480);
    if (choice.video) {
      Check(*choice.video < period.representations.size());
      const DashRepresentation& video = period.representations[*choice.video];
      Check(video.kind == DashRepresentation::Kind::kVideo && !video.protected_by_drm);
    }
    if (choice.audio) {
      Check(*choice.audio < period.representations.size());
      const DashRepresentation& audio = period.representations[*choice.audio];
      Check(audio.kind == DashRepresentation::Kind::kAudio && !audio.protected_by_drm);
    }
  }
  // The sum runs over all periods: many representations, each within kMaxSegments, could still
  // exceed this limit together.
  Check(total <= kMaxManifestSegments);
  // Answers every index request with the same input bytes, so segment indexes are read without a
  // network.
  const IndexReader read_index =
      [index_bytes](const InitSection&) -> strandway::Result<std::string> {
    return std::string(index_bytes);
  };
  for (bool audio_only : {false, true}) {
    const strandway::Result<DashTracks> tracks =
        TracksOfManifest(manifest, 0, audio_only, read_index);
    // Having no usable tracks is a valid outcome if it is explained; the other mode is still
    // tried.
    if (!tracks.ok()) {
      Check(!tracks.status().message().empty());
      continue;
    }
    Check(!tracks.value().tracks.empty() && tracks.value().tracks.size() <= 2);
    for (const MediaPlaylist& track : tracks.value().tracks) {
      Check(track.ended == !manifest.dynamic && track.segments.size() <= kMaxSegments);
      for (const MediaSegment& segment : track.segments) {
        Check(IsHttpAddress(segment.uri) && RangeHolds(segment.range));
        // -1 passes even when there are no maps. The size is cast to signed because an unsigned
        // comparison would turn -1 into a huge number.
        Check(segment.map >= -1 && segment.map < static_cast<int64_t>(track.maps.size()));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // For "ab\ncd" the index bytes are "cd", while the manifest reader still gets all five bytes;
  // without a newline the index is empty.
  const size_t line = text.find('\n');
  const std::string_view index_bytes =
      line == std::string_view::npos ? std::string_view() : text.substr(line + 1);

  // Runs before the manifest is parsed, so inputs refused as manifests still exercise this reader.
  const strandway::Result<std::vector<DashSegment>> index =
      ParseSegmentIndex(index_bytes, 1000, kBase);
  if (index.ok()) {
    Check(!index.value().empty() && index.value().size() <= kMaxSegments);
    for (const DashSegment& segment : index.value()) Check(RangeHolds(segment.range));
  } else {
    Check(!index.status().message().empty());
  }

  (void)LooksLikeMpd(text);
  const strandway::Result<DashManifest> parsed = ParseMpd(text, kBase, kNow);
  if (!parsed.ok()) {
    Check(!parsed.status().message().empty());
    return 0;
  }
  CheckManifest(parsed.value(), index_bytes);
  return 0;
}
