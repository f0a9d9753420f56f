/*
 * Checks that a claim on a file path keeps out a second claim on the same path, made through a
 * BackgroundCall, until the first is destroyed or the waiter's own callback returns true. Either
 * way the waiting constructor returns, and held() tells which of the two happened.
 */
#include "operations/streamer/sink_claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/background_call.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCall;

TEST(SinkClaimTest, ASecondTransferOfAFileWaitsForTheFirstOrGivesUp) {
  auto first = std::make_unique<SinkClaim>("/movies/a.mp4", [] { return false; });
  ASSERT_TRUE(first->held());
  // The callback already answers true, so held() being true shows that a free path is claimed
  // without giving up first.
  SinkClaim other("/movies/b.mp4", [] { return true; });
  EXPECT_TRUE(other.held()) << "other files are not held up";

  BackgroundCall<bool> second([] {
    SinkClaim claim(
        "/movies/a.mp4", [] { return false; }, 5ms);
    return claim.held();
  });
  EXPECT_FALSE(second.DoneWithin(100ms));
  first.reset();
  ASSERT_TRUE(second.DoneWithin(5s));
  EXPECT_TRUE(second.Get());

  SinkClaim holder("/movies/a.mp4", [] { return false; });
  std::atomic<bool> stop{false};
  BackgroundCall<bool> given_up([&stop] {
    SinkClaim claim(
        "/movies/a.mp4", [&stop] { return stop.load(); }, 5ms);
    return claim.held();
  });
  EXPECT_FALSE(given_up.DoneWithin(50ms));
  stop = true;
  ASSERT_TRUE(given_up.DoneWithin(5s));
  EXPECT_FALSE(given_up.Get());
}

}  // namespace
}  // namespace strandway
