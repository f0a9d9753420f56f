#pragma once

#include <string>

#include "base/status.h"
#include "media/media_job.h"

namespace strandway {

struct MergeInput {
  std::string video_path, audio_path, out_path;
  std::string container;
  std::string title;
};
Status MergeStreams(const MergeInput& in, const MediaJob& job);

}  // namespace strandway
