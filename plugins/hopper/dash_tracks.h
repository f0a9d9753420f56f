#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "hopper/mpd.h"
#include "hopper/playlist.h"

namespace strandway::hopper {

// Reads the bytes of a SegmentBase's index (its sidx box) at `index`.
using IndexReader = std::function<Result<std::string>(const InitSection& index)>;

// The tracks a DASH manifest is downloaded as, in the form the HLS tracks
// take: the chosen video (ChooseRepresentations, within `max_height`)
// first, then the chosen audio; with `audio_only` the audio alone (the
// video, whose audio it may carry, when there is no audio of its own). Each
// period adds its representation's init section and segments after the
// previous period's. A segment's sequence number is its start in
// milliseconds, which grows from one reading of a live manifest to the next.
// A static manifest's tracks are ended; a dynamic one's are not, and their
// target duration is its minimumUpdatePeriod or else its longest segment.
struct DashTracks {
  std::vector<MediaPlaylist> tracks;
  // What was taken for each track, for the log: "0 (1280x720, 800000 bit/s)".
  std::vector<std::string> chosen;
};

// Fails when nothing can be taken (naming DRM when only representations
// under it would do), or an index cannot be read.
Result<DashTracks> TracksOfManifest(const DashManifest& manifest, int max_height, bool audio_only,
                                    const IndexReader& read_index);

}  // namespace strandway::hopper
