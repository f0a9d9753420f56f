#pragma once

#include <chrono>
#include <string>

// The text form of a record's creation time (MediaMeta.Time).
namespace strandway {

// `time` as the local calendar shows it, in the form
// "2006-01-02 15:04:05.999999999 -0700 MST": date, a blank, the time of day
// with the fraction of the second (up to nine digits, trailing zeros
// dropped, no point when the fraction is zero), a blank, the offset from UTC
// as a sign and four digits (hours and minutes), a blank, the zone's
// abbreviation. A zone without an abbreviation shows its offset again in its
// place. When the local time cannot be determined, the time is given in UTC
// ("+0000 UTC").
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

// The current time in that form.
std::string LocalTimeNow();

}  // namespace strandway
