#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

// The engine's only window on the operating system. Everything that differs
// between Windows, where the engine comes from, and POSIX, where it is built
// and tested here, sits behind these functions.
namespace strandway::platform {

// True when the process's standard output is a terminal.
bool StdoutIsTerminal();

// Holds back the interrupt and kill notifications from every task started
// after this call, so that only WaitForStopNotification receives them. Call
// it first thing in the process, before any task starts.
void HoldStopNotifications();

// Blocks until the first interrupt or kill notification arrives and returns
// its name ("interrupt" or "kill"). Later notifications are held back.
std::string WaitForStopNotification();

// Writes `data` to `path`: the file is created with permission bits 0755 when
// it does not exist, otherwise truncated and written in place.
Status WriteFileCreating0755(const std::string& path, const std::string& data);

// An instant as the local calendar shows it.
struct LocalTime {
  int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Seconds east of UTC, daylight saving included.
  int64_t utc_offset_seconds = 0;
  // The zone's abbreviation ("CET", "EDT"); may be empty.
  std::string zone_abbreviation;
};

// The local calendar time of `unix_seconds` (seconds since 1970-01-01 UTC)
// under the process's time-zone setting as it is at the call. Fails when the
// instant is out of the system's range.
Result<LocalTime> ToLocalTime(int64_t unix_seconds);

// A new random (version 4) UUID in its canonical lower-case text.
std::string NewUUID();

// Ends the process at once with `status`, without running destructors or
// waiting for other tasks.
[[noreturn]] void ExitNow(int status);

}  // namespace strandway::platform
