#pragma once

#include <cstdint>
#include <string>

// How many bytes a recorded stream is still to write, estimated before its
// segments are fetched, so that the room on the disk can be looked at first.
namespace strandway::hopper {

// What one track of a stream is still to fetch, and what is known of it.
struct TrackToCome {
  int64_t bandwidth = 0;          // bits a second its master or manifest gives; 0 when none
  double seconds_to_come = 0;     // the duration of its segments still to fetch
  int64_t segments_to_come = 0;   // its segments still to fetch
  int64_t segments_measured = 0;  // its complete segments, whose sizes are known
  int64_t bytes_measured = 0;     // the bytes of those
};

struct BytesEstimate {
  int64_t bytes = 0;  // 0: not known (or nothing to come)
  bool from_bit_rate = false;
};

// The bytes a track is still to fetch: its bandwidth times the duration to
// come when both are given, else the mean size of its measured segments
// times the number to come; nothing known otherwise. Never overflows (a
// figure too large is INT64_MAX).
BytesEstimate EstimateBytesToCome(const TrackToCome& track);

// The words put after the figure in the reason of a refused download.
std::string EstimateWords(const BytesEstimate& estimate);

}  // namespace strandway::hopper
