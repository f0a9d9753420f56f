/*
 * Turns a parsed DASH manifest into playlists of the form the HLS tracks take. Periods are walked
 * in order: the first with something to take fixes the kinds of the tracks and their positions,
 * and Append adds each period's chosen representation to the track at its position, reading a
 * segment index where there is one. Fields that hold for a whole track, such as its end and first
 * sequence number, are set after the last period.
 */
#include "hopper/dash_tracks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace strandway::hopper {
namespace {

// Rounds to whole milliseconds: 2.0006 s gives 2001. The negated comparisons also catch NaN, which
// becomes the minimum, and the bounds keep the cast within int64_t, outside which it would be
// undefined.
int64_t Milliseconds(double seconds) {
  const double ms = std::round(seconds * 1000);
  if (!(ms > -9e18)) return std::numeric_limits<int64_t>::min();
  if (!(ms < 9e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

std::string Described(const DashRepresentation& rep) {
  std::string text = "\"" + rep.id + "\" (";
  if (rep.height > 0) text += std::to_string(rep.width) + "x" + std::to_string(rep.height) + ", ";
  return text + std::to_string(rep.bandwidth) + " bit/s)";
}

// Appends the segments of `rep` in `period` to `track`.
Status Append(const DashPeriod& period, const DashRepresentation& rep, bool first_period,
              const IndexReader& read_index, MediaPlaylist& track) {
  std::vector<DashSegment> indexed;
  const std::vector<DashSegment>* segments = &rep.segments;
  if (rep.index) {
    Result<std::string> bytes = read_index(*rep.index);
    if (!bytes.ok()) return bytes.status().Prefixed("the segment index " + rep.index->uri + ": ");
    Result<std::vector<DashSegment>> read = ParseSegmentIndex(
        bytes.value(), rep.index->range ? rep.index->range->offset : 0, rep.index_media);
    if (!read.ok()) return read.status().Prefixed("the segment index " + rep.index->uri + ": ");
    indexed = std::move(read).value();
    // On the presentation's timeline, after the period's start.
    double at = period.start;
    // A period that starts at 10 s with segments of 4, 4 and 2 s gets the starts 10, 14 and 18.
    for (DashSegment& segment : indexed) {
      segment.start = at;
      at += segment.duration;
    }
    segments = &indexed;
  }
  if (track.segments.size() + segments->size() > kMaxSegments) {
    return Status::Error("the manifest lists more than " + std::to_string(kMaxSegments) +
                         " segments for one stream");
  }
  if (track.bandwidth <= 0) track.bandwidth = rep.bandwidth;
  int map = -1;
  if (rep.init) {
    // An init section the track already lists is shared by its position, so periods that repeat it
    // keep the same map number; -1 marks segments without one.
    const auto known = std::find(track.maps.begin(), track.maps.end(), *rep.init);
    map = static_cast<int>(known - track.maps.begin());
    if (known == track.maps.end()) track.maps.push_back(*rep.init);
  }
  for (size_t i = 0; i < segments->size(); ++i) {
    const DashSegment& from = (*segments)[i];
    MediaSegment segment;
    segment.uri = from.uri;
    segment.range = from.range;
    segment.duration = from.duration;
    segment.sequence = Milliseconds(from.start);
    // Only the first segment that a later period adds is marked, as that is where the two periods
    // meet.
    segment.discontinuity = i == 0 && !first_period;
    segment.map = map;
    track.target_duration = std::max(track.target_duration, from.duration);
    track.segments.push_back(std::move(segment));
  }
  return Status();
}

}  // namespace

Result<DashTracks> TracksOfManifest(const DashManifest& manifest, int max_height, bool audio_only,
                                    const IndexReader& read_index) {
  DashTracks out;
  // The kinds of the tracks, fixed by the first period that has any.
  std::vector<DashRepresentation::Kind> kinds;
  bool drm_only = false;
  for (const DashPeriod& period : manifest.periods) {
    const DashChoice choice = ChooseRepresentations(period, max_height);
    if (kinds.empty()) {
      if (audio_only && choice.audio) {
        kinds = {DashRepresentation::Kind::kAudio};
      } else if (audio_only && choice.video) {
        kinds = {DashRepresentation::Kind::kVideo};
      } else {
        if (choice.video) kinds.push_back(DashRepresentation::Kind::kVideo);
        if (choice.audio) kinds.push_back(DashRepresentation::Kind::kAudio);
      }
      // A protected video or audio representation is remembered here, but it decides the error
      // only when no later period has anything to take either.
      if (kinds.empty()) {
        for (const DashRepresentation& rep : period.representations) {
          drm_only =
              drm_only || (rep.protected_by_drm && rep.kind != DashRepresentation::Kind::kOther);
        }
        continue;
      }
      out.tracks.resize(kinds.size());
      out.chosen.resize(kinds.size());
    }
    for (size_t t = 0; t < kinds.size(); ++t) {
      const std::optional<size_t> taken =
          kinds[t] == DashRepresentation::Kind::kVideo ? choice.video : choice.audio;
      if (!taken) continue;
      const DashRepresentation& rep = period.representations[*taken];
      if (out.chosen[t].empty()) out.chosen[t] = Described(rep);
      // The flag tells whether the track is still empty, not whether this is the manifest's first
      // period: a track that gets its first segments from the second period starts without a
      // discontinuity.
      if (Status added =
              Append(period, rep, out.tracks[t].segments.empty(), read_index, out.tracks[t]);
          !added.ok()) {
        return added;
      }
    }
  }
  if (kinds.empty()) {
    if (drm_only) {
      return Status::Error(
          "the stream is protected with DRM (ContentProtection), which Strandway cannot download");
    }
    return Status::Error("the manifest lists no video or audio representation");
  }
  for (MediaPlaylist& track : out.tracks) {
    // An empty track is an error only in a static manifest; a dynamic one may list segments at a
    // later reading.
    if (track.segments.empty() && !manifest.dynamic) {
      return Status::Error("the manifest lists no segment");
    }
    track.ended = !manifest.dynamic;
    if (!track.segments.empty()) track.media_sequence = track.segments.front().sequence;
    // Replaces the longest duration gathered by Append: 6 s segments under an update period of 2 s
    // give a target of 2.
    if (manifest.minimum_update_period > 0) track.target_duration = manifest.minimum_update_period;
  }
  return out;
}

}  // namespace strandway::hopper
