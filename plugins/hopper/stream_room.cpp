/*
 * Turns what is known of one track into a byte count, rounded up, and words the basis of that
 * count for a message.
 */
#include "hopper/stream_room.h"

#include <cmath>
#include <limits>

namespace strandway::hopper {
namespace {

int64_t Bytes(double bytes) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(bytes > 0)) return 0;
  // The limit lies just below INT64_MAX (about 9.22e18), since casting a double outside the range
  // is undefined.
  if (!(bytes < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::ceil(bytes));
}

}  // namespace

BytesEstimate EstimateBytesToCome(const TrackToCome& track) {
  if (track.segments_to_come <= 0) return {};
  if (track.bandwidth > 0 && track.seconds_to_come > 0) {
    return {Bytes(static_cast<double>(track.bandwidth) / 8 * track.seconds_to_come), true};
  }
  // Three segments of 1000 bytes together and two to come give 666.67, so 667.
  if (track.segments_measured > 0 && track.bytes_measured > 0) {
    return {Bytes(static_cast<double>(track.bytes_measured) / track.segments_measured *
                  track.segments_to_come),
            false};
  }
  return {};
}

std::string EstimateWords(const BytesEstimate& estimate) {
  return estimate.from_bit_rate ? " (an estimate from the stream's bit rate)"
                                : " (an estimate from the size of its segments)";
}

}  // namespace strandway::hopper
