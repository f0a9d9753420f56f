/*
 * Checks how a comma-separated list of name=milliseconds parts is laid over a given set of
 * timings, and that a text with an unreadable part gives an error instead of a partial result.
 */
#include "base/timings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strandway {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ParseTimingsTest, NamedValuesReplaceTheirsOnly) {
  Result<Timings> parsed = ParseTimings("stall_limit=2000,poll=50", Timings{});
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_EQ(parsed.value().stall_limit, 2000ms);
  EXPECT_EQ(parsed.value().poll, 50ms);
  // Compared with a fresh Timings, not with fixed numbers, so the defaults can change without
  // breaking this test.
  EXPECT_EQ(parsed.value().retry_wait, Timings{}.retry_wait);
  EXPECT_EQ(parsed.value().report_throttle, Timings{}.report_throttle);

  parsed = ParseTimings(
      "retry_wait=1,report_throttle=7,resume_wait=3,resolve_grace=9,rpc_idle_limit=300", Timings{});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().rpc_idle_limit, 300ms);
  EXPECT_EQ(parsed.value().retry_wait, 1ms);
  EXPECT_EQ(parsed.value().report_throttle, 7ms);
  EXPECT_EQ(parsed.value().resume_wait, 3ms);
  EXPECT_EQ(parsed.value().resolve_grace, 9ms);

  // Named in the opposite order to the checks and with different values, so swapped fields would
  // show.
  parsed = ParseTimings("push_write=40,push_connect=30", Timings{});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().push_connect, 30ms);
  EXPECT_EQ(parsed.value().push_write, 40ms);
}

TEST(ParseTimingsTest, UnreadablePartsAreNamed) {
  // Zero and negative times are refused, as are units. In the last text a good first part does not
  // excuse the empty ones after it.
  for (const char* text :
       {"stall=5", "poll", "poll=", "poll=0", "poll=-5", "poll=5s", "poll=5,,"}) {
    SCOPED_TRACE(text);
    Result<Timings> parsed = ParseTimings(text, Timings{});
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.status().message(), HasSubstr("\""));
  }
}

}  // namespace
}  // namespace strandway
