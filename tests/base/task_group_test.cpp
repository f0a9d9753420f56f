#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

namespace strandway {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitIdleFollowsEveryTaskToItsEnd) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};

  ASSERT_TRUE(group.Run([released, held, &ran] {
    released.wait();
    ++ran;
  }));
  ASSERT_TRUE(group.Run([] { throw std::runtime_error("task failure"); }));
  ASSERT_TRUE(group.Run([&ran] { ++ran; }));
  EXPECT_FALSE(group.WaitIdle(50ms)) << "one task still waits";

  release.set_value();
  ASSERT_TRUE(group.WaitIdle(10s));
  EXPECT_EQ(ran.load(), 2) << "a task's exception ends neither the process nor the others";
  // What a task held is let go once it counts as ended.
  EXPECT_EQ(held.use_count(), 1);

  // The group goes on after idling; its destructor waits for the rest.
  ASSERT_TRUE(group.Run([&ran] { ++ran; }));
}

}  // namespace
}  // namespace strandway
