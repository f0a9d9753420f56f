/*
 * Checks the text FormatLocalTime gives for an instant in the process's local time zone, including
 * the fraction, the offset and the zone abbreviation. A case pairs a UTC instant with a TZ value,
 * and Check puts that zone in force before it formats. TZ belongs to the whole process, so tests
 * calling Check use the fixture, which restores the former value afterwards.
 */
#include "models/media_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace strandway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets the process's time zone for one test and puts the previous one back.
class MediaTimeTest : public ::testing::Test {
 protected:
  // The text is copied because a later setenv may invalidate getenv's pointer. An unset TZ leaves
  // saved_ empty, which keeps it distinct from a TZ set to an empty string.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own zone data, which would otherwise still be that of the last case.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct Case {
  const char* name;
  const char* zone;
  system_clock::time_point time;
  const char* want;
};

// A negative time of day reaches back into the previous day: 1970-01-01 with -500ms is 1969-12-31
// 23:59:59.5. The sum converts to the return type only where system_clock ticks in nanoseconds or
// finer.
system_clock::time_point Utc(year_month_day date, nanoseconds time_of_day) {
  return system_clock::time_point(sys_days(date)) + time_of_day;
}

const nanoseconds kNoon = 12h + 34min + 56s;

void Check(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + " in " + c.zone);
  setenv("TZ", c.zone, 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(c.time), c.want);
}

TEST_F(MediaTimeTest, FractionsAndZoneRules) {
  // POSIX rule strings count offsets west of UTC as positive, the reverse of the printed sign.
  // "IST-5:30" is thus ahead of UTC: 12:34:56 becomes 18:04:56 +0530.
  const Case cases[] = {
      {"whole second", "UTC", Utc(2024y / 1 / 15, kNoon), "2024-01-15 12:34:56 +0000 UTC"},
      {"half a second", "UTC", Utc(2024y / 1 / 15, kNoon + 500ms),
       "2024-01-15 12:34:56.5 +0000 UTC"},
      {"nine digits", "UTC", Utc(2024y / 1 / 15, kNoon + 123456789ns),
       "2024-01-15 12:34:56.123456789 +0000 UTC"},
      {"leading zeros of the fraction", "UTC", Utc(2024y / 1 / 15, kNoon + 1ns),
       "2024-01-15 12:34:56.000000001 +0000 UTC"},
      {"trailing zeros dropped", "UTC", Utc(2024y / 1 / 15, kNoon + 120ms),
       "2024-01-15 12:34:56.12 +0000 UTC"},
      {"half a second before 1970", "UTC", Utc(1970y / 1 / 1, -500ms),
       "1969-12-31 23:59:59.5 +0000 UTC"},
      {"standard time west of UTC", "EST5EDT,M3.2.0,M11.1.0", Utc(2024y / 1 / 15, kNoon),
       "2024-01-15 07:34:56 -0500 EST"},
      {"daylight saving time", "EST5EDT,M3.2.0,M11.1.0", Utc(2024y / 7 / 15, kNoon + 500ms),
       "2024-07-15 08:34:56.5 -0400 EDT"},
      {"half-hour offset east", "IST-5:30", Utc(2024y / 1 / 15, kNoon),
       "2024-01-15 18:04:56 +0530 IST"},
      {"half-hour offset west", "NST3:30", Utc(2024y / 1 / 15, kNoon),
       "2024-01-15 09:04:56 -0330 NST"},
      {"previous day and year", "EST5EDT,M3.2.0,M11.1.0", Utc(2024y / 1 / 1, 30min),
       "2023-12-31 19:30:00 -0500 EST"},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(MediaTimeTest, ZonesFromTheTimeZoneDatabase) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    GTEST_SKIP() << "the time zone database (tzdata) is not installed";
  }
  // Kathmandu's abbreviation is itself numeric, so +0545 appears twice, once as offset and once as
  // name.
  const Case cases[] = {
      {"winter", "America/New_York", Utc(2024y / 1 / 15, kNoon + 123456789ns),
       "2024-01-15 07:34:56.123456789 -0500 EST"},
      {"summer", "America/New_York", Utc(2024y / 7 / 15, kNoon), "2024-07-15 08:34:56 -0400 EDT"},
      {"quarter-hour offset, numeric abbreviation", "Asia/Kathmandu", Utc(2024y / 1 / 15, kNoon),
       "2024-01-15 18:19:56 +0545 +0545"},
      {"summer east of UTC", "Europe/Berlin", Utc(2024y / 7 / 15, kNoon + 500ms),
       "2024-07-15 14:34:56.5 +0200 CEST"},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace strandway
