/*
 * Pins the exact text of the log functions, from the joining of items into one string to the bytes
 * that reach standard error and standard output. Tests of written output redirect a stream, make
 * the calls, take the captured text back and only then compare it, so all writers must have ended
 * before the capture does. Clock times can't be fixed here, so they are matched by pattern or held
 * between two stamps taken around the call. The fatal functions end the process and therefore run
 * in a child process.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/status.h"
#include "models/rpc_text.h"
#include "support/background_call.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using testing::BackgroundCall;

TEST(LogTest, JoinItemsLineForms) {
  // Two fields are set and the rest keep their defaults, which is why the record's row shows an
  // empty movie_path and max_height=0.
  rpc::Configuration config;
  config.__set_max_downloads(3);
  config.__set_output_format("Mp4");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Items are joined by one blank whatever they hold, so an item ending in a blank gives two in a
  // row, and an empty item between "a" and "b" keeps the blank on both its sides. The shifted
  // number, 2 to the power of 40, would not survive a cut to 32 bits. Status 7 has no name and
  // must still give a text.
  const Case cases[] = {
      {"no items", log::JoinItems(), ""},
      {"single blanks between items", log::JoinItems("a", "b", std::string("c")), "a b c"},
      {"item ending in a blank", log::JoinItems("Server start at: ", "x"), "Server start at:  x"},
      {"empty item", log::JoinItems("a", "", "b"), "a  b"},
      {"null C string", log::JoinItems(static_cast<const char*>(nullptr)), "<nil>"},
      {"list of strings", log::JoinItems(std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {"empty list", log::JoinItems("uuids:", std::vector<std::string>{}), "uuids: []"},
      {"numbers", log::JoinItems(42, -7, int64_t{1} << 40, 2.5, uint16_t{65535}),
       "42 -7 1099511627776 2.5 65535"},
      {"bools", log::JoinItems(true, false), "true false"},
      {"ok status", log::JoinItems("error:", Status()), "error: <nil>"},
      {"failed status", log::JoinItems(Status::Error("port in use")), "port in use"},
      {"statuses by name", log::JoinItems(DownloaderStatus::DOWNLOADING, DownloaderStatus::STOP),
       "DOWNLOADING STOP"},
      {"unknown status", log::JoinItems(static_cast<DownloaderStatus::type>(7)), "<UNSET>"},
      {"list of statuses",
       log::JoinItems(std::vector<DownloaderStatus::type>{DownloaderStatus::PENDING,
                                                          DownloaderStatus::ERRORS}),
       "[PENDING ERRORS]"},
      {"operation by name", log::JoinItems(rpc::MediaOperationType::PLAY), "PLAY"},
      {"record", log::JoinItems("init:", config),
       "init: Configuration(movie_path=, max_downloads=3, output_format=Mp4, max_height=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LogTest, RedLeavesTextAloneWhenStandardOutputIsNoTerminal) {
  // The expectation holds only when output goes to a file or pipe, so a run at a terminal is
  // skipped, not failed.
  if (isatty(STDOUT_FILENO) == 1) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_EQ(log::Red("x"), "x");
}

// The local time now in the form of a line's prefix, by the clock the log
// reads (std::time may lag it by a tick, across a second's edge).
std::string LocalStamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 19 characters and a closing zero byte, so 32 bytes suffice.
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST(LogTest, LineHasTheLocalDateAndTimeInFront) {
  std::string before = LocalStamp();
  ::testing::internal::CaptureStderr();
  log::Line("hello", "world");
  std::string written = ::testing::internal::GetCapturedStderr();
  std::string after = LocalStamp();

  ASSERT_TRUE(std::regex_search(
      written, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello world\n$)")))
      << written;
  // The pattern above has established the prefix, so the first 19 characters are the stamp.
  std::string stamp = written.substr(0, before.size());
  // Fields have fixed width with the largest unit first, so comparing the strings compares the
  // times, unless the local clock is set back meanwhile. Bounds on both sides let the second
  // change during the call.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST(LogTest, PrintWritesPlainLinesOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  log::Print("configuration save to file: ", "a.json");
  log::Print();
  // The first line has two blanks, one from the item and one from the joining. A call without
  // items still writes its line break.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "configuration save to file:  a.json\n\n");
}

TEST(LogTest, LinesFromConcurrentTasksNeverInterleave) {
  constexpr int kTasks = 4;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<std::unique_ptr<BackgroundCall<void>>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The task number is captured by value because the loop variable moves on while the task runs.
    tasks.push_back(std::make_unique<BackgroundCall<void>>([t] {
      for (int i = 0; i < kLines; ++i) {
        log::Line("task", t, "line", i, std::vector<std::string>{"x", "y"});
        log::Print("task", t, "print", i);
      }
    }));
  }
  bool finished = true;
  // DoneWithin stands first so that the short-circuit can't skip it: each task is waited for even
  // after an earlier one ran out of time.
  for (auto& task : tasks) finished = task->DoneWithin(30s) && finished;
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Checked only after both captures have ended, since a failed assertion returns at once and
  // would leave the streams redirected.
  ASSERT_TRUE(finished);

  struct Stream {
    const char* name;
    const std::string& text;
    std::regex line;
  };
  // One digit is enough for the task number, which runs from 0 to 3.
  const Stream streams[] = {
      {"stderr", err,
       std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} task \d line \d+ \[x y\])")},
      {"stdout", out, std::regex(R"(task \d print \d+)")},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    std::istringstream lines(s.text);
    int count = 0;
    int malformed = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // The whole line must match, so pieces of two lines run together count as malformed, while a
      // lost or extra line break also changes the count from the expected 4 * 200 = 800.
      if (!std::regex_match(line, s.line)) ++malformed;
    }
    EXPECT_EQ(count, kTasks * kLines);
    EXPECT_EQ(malformed, 0);
  }
}

TEST(LogDeathTest, FatalWritesItsLineAndExitsWithStatusOne) {
  // This style starts the test program afresh for the child instead of continuing in a plain fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern may match anywhere in the child's standard error, so the first line is matched
  // from its time onwards. Both lines must be there in order: text logged before the fatal call is
  // not lost by the exit.
  EXPECT_EXIT(
      {
        log::Line("before");
        log::Fatal("cannot start:", Status::Error("port in use"));
      },
      ::testing::ExitedWithCode(1),
      "[0-9]{2}:[0-9]{2}:[0-9]{2} before\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start: port in use\n");
  EXPECT_EXIT(log::Fatalf("bad port {}", 70000), ::testing::ExitedWithCode(1),
              "[0-9]{2}:[0-9]{2}:[0-9]{2} bad port 70000\n");
}

}  // namespace
}  // namespace strandway
