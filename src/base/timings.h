#pragma once

#include <chrono>
#include <string_view>

#include "base/status.h"

namespace strandway {

// The engine's waits and throttles, read in one place so that tests can run
// them fast and deterministically. The engine changes them only at start, when
// its environment names other values (kTimingsVariable), which tests of the
// whole engine do.
struct Timings {
  // How often a streamer waiting for its record looks again.
  std::chrono::milliseconds poll{1000};
  // The pause before a download asks for fresh addresses and tries again.
  std::chrono::milliseconds retry_wait{3000};
  // The least time between two forwarded reports of one kind for a record.
  std::chrono::milliseconds report_throttle{1000};
  // How long a transfer may receive nothing before it counts as timed out.
  std::chrono::milliseconds stall_limit{60000};
  // How long a started download waits for its record to be resolved by a
  // refresh someone else asked for before it asks for one itself.
  std::chrono::milliseconds resolve_grace{5000};
  // The pause before a download whose connection broke off resumes; it grows
  // with every further attempt that brings nothing.
  std::chrono::milliseconds resume_wait{1000};
  // How long an RPC connection may wait for its peer's next bytes before
  // the engine closes it.
  std::chrono::milliseconds rpc_idle_limit{60000};
  // How long connecting to a front end may take, and how long one push may
  // take to be written to it (the client manager's kClientConnectTimeout and
  // kPushWriteTimeout).
  std::chrono::milliseconds push_connect{3000};
  std::chrono::milliseconds push_write{5000};
};

// The timings in force.
Timings GetTimings();
// Replaces the timings in force; for tests, before the parts that read them
// start.
void SetTimings(const Timings& timings);

// The environment variable that changes the engine's timings at start:
// "poll=100,retry_wait=200,report_throttle=1000,stall_limit=2000,
// resume_wait=50,resolve_grace=500,rpc_idle_limit=300,push_connect=500,
// push_write=1000", in milliseconds, any of them, in any order.
inline constexpr char kTimingsVariable[] = "STRANDWAY_TIMINGS";

// `base` with the values that `text` (the form above) names. Fails, naming
// the part, on an unknown name, a value that is not a whole number of
// milliseconds above 0, or a part without "=".
Result<Timings> ParseTimings(std::string_view text, Timings base);

}  // namespace strandway
