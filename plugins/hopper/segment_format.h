#pragma once

#include <string>

#include "base/status.h"

namespace strandway::hopper {

// What the files of a track may hold, from what its playlist says of it. A
// demuxer reading the joined files skips bytes it cannot read (an error
// page, say) without a word, so the file would silently lose that time.
enum class SegmentFormat {
  kUnchecked,
  // A track without an init section: MPEG-TS, or packed audio (ADTS AAC,
  // MP3, AC-3, E-AC-3); either may come behind ID3 tags.
  kMpegTsOrPackedAudio,
  // A track with an init section (EXT-X-MAP): fMP4, whose files are ISO BMFF
  // boxes, or MPEG-TS whose tables come first.
  kFmp4OrMpegTs,
};

// Whether the file at `path` begins as a file of `format` does: success
// when it does (or for kUnchecked); otherwise an error saying what it holds
// instead, worded to follow "<the file> is ", as in "not MPEG-TS or packed
// audio: it is an HTML page beginning "<!DOCTYPE html>"". Reads the first
// kilobyte or so, and the heads of its ID3 tags.
Status CheckSegmentFormat(const std::string& path, SegmentFormat format);

}  // namespace strandway::hopper
