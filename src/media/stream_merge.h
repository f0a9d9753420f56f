#pragma once

#include <string>

#include "base/status.h"
#include "media/media_job.h"

namespace strandway {

// A video-only download and an audio-only download to be joined into one file.
struct MergeInput {
  std::string video_path, audio_path, out_path;
  // The muxer (ContainerForExtension): "mp4" (also when empty), "matroska", "webm".
  std::string container;
  std::string title;  // written as the file's title; none when empty
};

// Copies the best video stream of `video_path` and the best audio stream of
// `audio_path` into a new file at `out_path` (created or truncated), packet
// for packet: nothing is re-encoded, other streams of either file are left
// out. Timestamps are kept, moved only so that sources that start late on a
// shared clock start at 0. Runs on the caller's thread; `job` stops it and
// hears its progress. On failure returns the reason, naming the file it is
// about (a source that cannot be read or holds no such stream, a codec the
// container cannot hold, a write that failed) with FFmpeg's text, or exactly
// kMediaJobStopped, and removes what it wrote at `out_path`.
Status MergeStreams(const MergeInput& in, const MediaJob& job);

}  // namespace strandway
