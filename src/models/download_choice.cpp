/*
 * Turns the output format text into an AudioChoice by exact comparison, in which letter case
 * counts.
 */
#include "models/download_choice.h"

namespace strandway {

AudioChoice AudioChoiceOf(const rpc::DownloadSettings& settings) {
  if (settings.output_format == kMp3Output) return AudioChoice::kMp3;
  if (settings.output_format == kM4aOutput) return AudioChoice::kM4a;
  return AudioChoice::kNone;
}

}  // namespace strandway
