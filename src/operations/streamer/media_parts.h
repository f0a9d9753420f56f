#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/download_choice.h"
#include "models/resolver_output.h"
#include "strandway_types.h"

// The files of a download whose result is made from what was downloaded: a
// video and an audio stream merged into one file, or audio converted to MP3
// or M4A. Only a complete result occupies the record's Meta.Path; everything
// before it lies beside it under a name that cannot be taken for it:
//   <Path>.video.part, <Path>.audio.part   the two streams of a pair
//   <Path>.source.part                     the download of a conversion
//   <Path>.out.part                        the merge's or conversion's output,
//                                          renamed onto <Path> when whole
// and each download's part map (PartMapPath) beside it.
namespace strandway {

std::string VideoPartPath(const std::string& path);
std::string AudioPartPath(const std::string& path);
std::string SourcePartPath(const std::string& path);
std::string OutPartPath(const std::string& path);
// Every file above (and the part maps of the downloads), for a record whose
// file is `path`: what removing the record's files removes besides it.
std::vector<std::string> MediaPartPaths(const std::string& path);

// The chunk whose role is `role`; none when the record has no such chunk.
std::optional<rpc::MediaChunk> ChunkOfRole(const rpc::MediaItem& item, const std::string& role);
// True when the record has a video and an audio chunk, to be merged.
bool IsStreamPair(const rpc::MediaItem& item);

// The audio file the record's settings ask for instead of its video.
AudioChoice AudioChoiceOf(const rpc::MediaItem& item);

// True when the record's file is made from its downloads (a pair, or audio
// output) rather than downloaded as it is.
bool NeedsMediaJob(const rpc::MediaItem& item);

// A finished download of a part is kept as a part map that vouches for
// every byte of the file, so that a later start, after an engine killed
// between the download and the merge or a conversion that failed, takes the
// part as it is and asks the server for nothing. True when the part at
// `path` is complete so.
bool PartComplete(const std::string& path);
// Notes the part at `path` complete with the bytes it has now; false when
// the note cannot be saved (the part is then downloaded again: it is a
// part that was never noted).
bool MarkPartComplete(const std::string& path);
// The bytes of the file at `path`; 0 when there is none.
int64_t FileBytes(const std::string& path);
// Whether a download into `path` has begun: the file or its unfinished one
// (UnfinishedPath) holds bytes, or its
// part map, a download of a merge or a conversion, or a segmented stream's
// folder (`path` + "_tmp") lies beside it.
bool DownloadBegun(const std::string& path);

}  // namespace strandway
