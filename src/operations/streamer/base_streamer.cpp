/*
 * Keeps one shared record for life, so replacements reach every holder.
 */
#include "operations/streamer/base_streamer.h"

#include <utility>

namespace strandway {

BaseStreamer::BaseStreamer(std::shared_ptr<SharedMediaItem> media) : media_(std::move(media)) {}

}  // namespace strandway
