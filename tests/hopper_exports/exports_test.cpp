// The plug-in as the engine loads it: the real library, its four exports and
// the error code each leaves behind.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/media_http_server.h"
#include "support/scratch_dir.h"

namespace strandway::hopper {
namespace {

using strandway::testing::MediaHttpServer;
using strandway::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

using AddFunction = void (*)(uintptr_t, uintptr_t);
using TaskFunction = void (*)(uintptr_t);
using StopAllFunction = void (*)();

constexpr char kUuid[] = "5d0c3a8e-1f2b-4c6d-9e7a-0b1c2d3e4f50";

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = ::dlopen(STRANDWAY_HOPPER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    add_ = reinterpret_cast<AddFunction>(::dlsym(library_, "hopper_add"));
    start_ = reinterpret_cast<TaskFunction>(::dlsym(library_, "hopper_start"));
    stop_ = reinterpret_cast<TaskFunction>(::dlsym(library_, "hopper_stop"));
    stop_all_ = reinterpret_cast<StopAllFunction>(::dlsym(library_, "hopper_stop_all"));
    ASSERT_TRUE(add_ && start_ && stop_ && stop_all_);
  }

  // The errno a call leaves, as the engine reads it: cleared before.
  template <class Call>
  int ErrnoOf(Call call) {
    errno = 0;
    call();
    return errno;
  }

  void* library_ = nullptr;
  AddFunction add_ = nullptr;
  TaskFunction start_ = nullptr;
  TaskFunction stop_ = nullptr;
  StopAllFunction stop_all_ = nullptr;
};

TEST_F(ExportsTest, OnlyTheFourFunctionsAreExported) {
  // The engine's own code linked into the library stays its own.
  EXPECT_EQ(::dlsym(library_, "_ZN9strandway15GetReportClientEv"), nullptr);
  EXPECT_EQ(::dlsym(library_, "_ZN9strandway6hopper15GetTaskRegistryEv"), nullptr);
}

TEST_F(ExportsTest, CallsReturnAtOnceAndStopAllEndsARunningTask) {
  MediaHttpServer server;
  ASSERT_TRUE(server.ready());
  MediaHttpServer::File stalled("#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
  stalled.stall_after = 8;  // the playlist never arrives whole
  server.Serve("/index.m3u8", stalled);
  ScratchDir dir;
  const std::string task = R"({"headers":null,"pageurl":"","path":")" + dir.path() +
                           R"(/a.mp4","selection":{"bitrate":"middle"},"url":")" +
                           server.Url("/index.m3u8") + R"(","uuid":")" + kUuid + R"("})";
  const std::string garbage = "{not json";

  EXPECT_EQ(ErrnoOf([&] { add_(reinterpret_cast<uintptr_t>(garbage.data()), garbage.size()); }),
            EINVAL);
  EXPECT_EQ(ErrnoOf([&] { add_(0, 10); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>("no-such-task")); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { stop_(0); }), EINVAL);

  // The description is not zero-terminated: only `length` bytes are read.
  const std::string unterminated = task + "garbage after the end";
  EXPECT_EQ(ErrnoOf([&] { add_(reinterpret_cast<uintptr_t>(unterminated.data()), task.size()); }),
            0);
  Clock::time_point before = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>(kUuid)); }), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(200));
  ASSERT_TRUE(server.WaitForRequests("/index.m3u8", 1));

  before = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { stop_all_(); }), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
  // After the stop nothing starts again.
  EXPECT_EQ(ErrnoOf([&] { start_(reinterpret_cast<uintptr_t>(kUuid)); }), ENOENT);
}

}  // namespace
}  // namespace strandway::hopper
