#pragma once

#include <string>

#include "base/status.h"
#include "media/media_job.h"

namespace strandway {

enum class AudioOutput {
  kMp3,  // MP3 (muxer "mp3"), the title as an ID3v2 tag
  kM4a,  // AAC in an M4A (muxer "ipod"), the title in its metadata
};

// A downloaded file whose audio is to become an audio file.
struct AudioInput {
  std::string source_path, out_path;
  AudioOutput output = AudioOutput::kMp3;
  std::string title;  // none when empty
};

// Writes the best audio stream of `source_path` (any container FFmpeg reads:
// MP4, M4A, MPEG-TS, WebM, Matroska, raw audio...) into a new file at
// `out_path` (created or truncated); video and other streams are left out.
// kMp3 encodes with libmp3lame at VBR quality 2 (about 190 kbit/s), resampled
// where the encoder needs another sample format, rate or channel layout; an
// MP3 source is copied as it is rather than encoded a second time. kM4a
// copies AAC packet for packet (ADTS from MPEG-TS made into MP4's form) and
// encodes any other codec to AAC. Runs on the caller's thread; `job` stops
// it and hears its progress. On failure returns the reason, naming the file
// it is about (a source that cannot be read or holds no audio, a write that
// failed) with FFmpeg's text, or exactly kMediaJobStopped, and removes what
// it wrote at `out_path`.
Status ConvertAudio(const AudioInput& in, const MediaJob& job);

}  // namespace strandway
