#pragma once

#include <string>

#include "base/status.h"
#include "media/media_job.h"

namespace strandway {

enum class AudioOutput { kMp3, kM4a };
struct AudioInput {
  std::string source_path, out_path;
  AudioOutput output = AudioOutput::kMp3;
  std::string title;
};
Status ConvertAudio(const AudioInput& in, const MediaJob& job);

}  // namespace strandway
