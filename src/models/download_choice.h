#pragma once

#include "strandway_types.h"

// The names of a download's output formats, as records, the configuration
// and front ends carry them (exactly so: "mp3" is no name), and what they
// ask for.
namespace strandway {

inline constexpr char kMp4Output[] = "Mp4";
inline constexpr char kMp3Output[] = "Mp3";
inline constexpr char kM4aOutput[] = "M4a";

// The audio file a download asks for instead of its video.
enum class AudioChoice { kNone, kMp3, kM4a };
// kMp3 for "Mp3", kM4a for "M4a", kNone (video) for anything else.
AudioChoice AudioChoiceOf(const rpc::DownloadSettings& settings);

}  // namespace strandway
