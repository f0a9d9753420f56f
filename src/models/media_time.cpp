/*
 * Turns a time point into the text of a record's creation time. The time is split into whole
 * seconds and a remainder of nanoseconds; the seconds go to the platform for the local calendar
 * parts, or to ToUtc when that fails, and the remainder becomes the fraction. Date, time, offset
 * and zone are then appended in that order.
 */
#include "models/media_time.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "utils/platform/platform.h"

namespace strandway {
namespace {

// The calendar time in UTC, for when the local one is not available.
platform::LocalTime ToUtc(std::chrono::sys_seconds instant) {
  using namespace std::chrono;
  // Rounding down keeps the time of day from 00:00:00 to 23:59:59 even before 1970: -1 second
  // gives 1969-12-31 23:59:59.
  sys_days day = floor<days>(instant);
  year_month_day date(day);
  hh_mm_ss<seconds> clock(instant - day);
  platform::LocalTime utc;
  utc.year = static_cast<int>(date.year());
  utc.month = static_cast<int>(static_cast<unsigned>(date.month()));
  utc.day = static_cast<int>(static_cast<unsigned>(date.day()));
  utc.hour = static_cast<int>(clock.hours().count());
  utc.minute = static_cast<int>(clock.minutes().count());
  utc.second = static_cast<int>(clock.seconds().count());
  utc.zone_abbreviation = "UTC";
  return utc;
}

// A sign and four digits: "+0100", "-0430". Seconds of an offset are dropped.
std::string FormatOffset(int64_t offset_seconds) {
  // For -16200 this gives 270 minutes, written as "-0430".
  int64_t minutes = std::llabs(offset_seconds) / 60;
  return fmt::format("{}{:02}{:02}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // The whole seconds, rounded down, and the nanoseconds after them.
  auto whole = floor<seconds>(time);
  int64_t nanos = duration_cast<nanoseconds>(time - whole).count();

  Result<platform::LocalTime> local = platform::ToLocalTime(whole.time_since_epoch().count());
  platform::LocalTime parts = local.ok() ? local.value() : ToUtc(whole);

  std::string text;
  // The sign is written apart because {:04} would count it as one of the four places.
  if (parts.year < 0) text += '-';
  text += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", std::llabs(parts.year), parts.month,
                      parts.day, parts.hour, parts.minute, parts.second);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 500000000 nanoseconds shrink to "5"; as nanos is not zero here, a digit to keep is found.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.' + fraction;
  }
  std::string offset = FormatOffset(parts.utc_offset_seconds);
  text += ' ' + offset + ' ';
  text += parts.zone_abbreviation.empty() ? offset : parts.zone_abbreviation;
  return text;
}

std::string LocalTimeNow() { return FormatLocalTime(std::chrono::system_clock::now()); }

}  // namespace strandway
