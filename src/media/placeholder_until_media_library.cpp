// Stands in for the media library until it is merged.
#include "media/audio_convert.h"
#include "media/media_container.h"
#include "media/stream_merge.h"

namespace strandway {

Status MergeStreams(const MergeInput&, const MediaJob&) {
  return Status::Error("no media library");
}
Status ConvertAudio(const AudioInput&, const MediaJob&) {
  return Status::Error("no media library");
}
std::string ContainerForExtension(const std::string& extension) {
  if (extension == ".mkv") return "matroska";
  if (extension == ".webm") return "webm";
  return "mp4";
}

}  // namespace strandway
