#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"

// Joins the downloaded segments of a stream into one file.
namespace strandway::hopper {

// The files of one track, read in order as one byte stream: for fMP4 the
// init section first (and again wherever it changes), then the segments; for
// MPEG-TS or packed audio the segments.
using TrackFiles = std::vector<std::string>;

// Called before a file is opened: returns once the file is complete, or with
// the reason it never will be, which then ends the join. Without one, every
// file is taken to be complete already.
using FileWait = std::function<Status(const std::string& path)>;

// Remuxes the tracks into the MP4 file `out` without re-encoding (stream
// copy; AAC from MPEG-TS through the bitstream filter MP4 needs). The video
// and audio streams of the first track are taken; when a second track is
// given (an audio rendition of its own), the audio comes from it instead.
// Other streams (timed metadata, subtitles) are left out. Timestamps that
// jump back or far ahead (a discontinuity, a wrap) are made continuous. The
// file is written under a temporary name beside `out` and renamed to it when
// complete. Returns early with an error once `stop` is set or `wait` fails,
// leaving no temporary file behind.
// The file's title is `title` unless that is empty.
Status JoinToMp4(const std::vector<TrackFiles>& tracks, const std::string& out,
                 const std::atomic<bool>& stop, const FileWait& wait = nullptr,
                 const std::string& title = "");

// Writes the files one after another into `out`, under a temporary name
// renamed when complete. Waits and stops like JoinToMp4.
Status Concatenate(const TrackFiles& files, const std::string& out, const std::atomic<bool>& stop,
                   const FileWait& wait = nullptr);

}  // namespace strandway::hopper
