#pragma once

#include <cstdint>
#include <string>

#include "base/event.h"
#include "base/status.h"

namespace strandway {

// Where a download reports its length, bytes on disk, progress, failure
// reason and final status. ReportClient sends them to the engine's
// ReportService; a streamer that runs downloads of its own over parts of a
// record puts itself in between, to report the parts as one.
class StreamReports {
 public:
  virtual ~StreamReports() = default;

  // Throttled per record by the client; a count of 0 is never queued.
  virtual Status ReportBytesRead(const std::string& uuid, int64_t bytes) = 0;
  // Queues a report as it is ("report.event.length", "progress", "status",
  // "error", ...), waiting for room. False once the receiver is going.
  virtual bool Put(ReportEvent report) = 0;
};

}  // namespace strandway
