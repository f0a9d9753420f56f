#pragma once

#include <chrono>

namespace strandway {

// The engine's waits and throttles, read in one place so that tests can run
// them fast and deterministically; the engine itself never changes them.
struct Timings {
  // How often a streamer waiting for its record looks again.
  std::chrono::milliseconds poll{1000};
  // The pause before a download asks for fresh addresses and tries again.
  std::chrono::milliseconds retry_wait{3000};
  // The least time between two forwarded reports of one kind for a record.
  std::chrono::milliseconds report_throttle{1000};
  // How long a transfer may receive nothing before it counts as timed out.
  std::chrono::milliseconds stall_limit{60000};
};

// The timings in force.
Timings GetTimings();
// Replaces the timings in force; for tests, before the parts that read them
// start.
void SetTimings(const Timings& timings);

}  // namespace strandway
