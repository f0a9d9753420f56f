/*
 * Exercises YoutubeDL by running a fake resolver as a real child process, which takes its
 * behaviour from the path of the URL and records its runs in a log. Parse returns the text the
 * child printed together with a status, so the tests look at both, and several also confirm that
 * no child process is left. The other tests cover how the resolver's path follows from the
 * engine's own path, and that GetYoutubeDL hands out a single instance.
 */
#include "operations/youtube_dl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/background_call.h"
#include "support/engine_process.h"
#include "support/processes.h"
#include "support/scratch_dir.h"
#include "utils/paths.h"
#include "utils/platform/platform.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BackgroundCall;
using testing::NoChildLeft;
using testing::ReadFile;

constexpr char kPage[] = R"({"uuid":"u1","title":"A page"})";
constexpr char kLogPrefix[] = "Invalid page url provided to you:";

// The fake resolver (installed beside the test program under the resolver's
// name) with a page description to print and a log of its runs.
class YoutubeDLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(page_) << kPage;
    // The resolver learns of its log through the environment it inherits, so the variable must be
    // set before the first Parse.
    ASSERT_EQ(::setenv("STRANDWAY_RESOLVER_LOG", run_log_.c_str(), 1), 0);
  }
  void TearDown() override { ::unsetenv("STRANDWAY_RESOLVER_LOG"); }

  // The action becomes the path and the page file the query. Url("print") therefore asks for the
  // text stored in page_, while Url("fail", false) names no file and yields no text.
  std::string Url(const std::string& action, bool with_page = true) const {
    return "http://resolver.test/" + action + (with_page ? "?" + page_ : "");
  }

  testing::ScratchDir dir_;
  const std::string page_ = dir_.path() + "/page.json";
  const std::string run_log_ = dir_.path() + "/runs.log";
};

TEST_F(YoutubeDLTest, ParseRunsTheResolver) {
  const YoutubeDL you(kResolverName, 20s);
  ASSERT_TRUE(you.Available());
  struct Case {
    const char* name;
    std::string url;
    std::string want_text;
    std::string want_error;  // empty: success
  };
  // A failing status does not discard the text: "fail" returns the page and the error together.
  // The last two addresses are not http URLs and still reach the resolver, which exits with status
  // 2, so Parse does not insist on a web scheme.
  const Case cases[] = {
      {"prints the description", Url("print"), kPage, ""},
      {"status 1 keeps what was printed", Url("fail"), kPage, "exited with status 1"},
      {"status 1 without output", Url("fail", false), "", "exited with status 1"},
      {"output is not checked here", Url("garbage"), "not json {", ""},
      {"slow but within time", Url("slow"), kPage, ""},
      {"standard error is discarded", Url("noisy"), "{}", ""},
      {"blanks reach as one argument", "http://resolver.test/args?a b  c",
       "1\nhttp://resolver.test/args?a b  c\n", ""},
      {"relative reference passes", "watch/a page?v=1", "", "exited with status 2"},
      {"opaque address passes", "magnet:?xt=urn:btih:abc", "", "exited with status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    ResolverOutput got = you.Parse(c.url);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.text, c.want_text);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.status.ok()) << got.status.message();
    } else {
      EXPECT_NE(got.status.message().find(c.want_error), std::string::npos) << got.status.message();
    }
    // The capture replaces file descriptor 2, which a child would inherit, so the output of the
    // "noisy" case would turn up here if it were not discarded.
    EXPECT_EQ(logged, "");
    // All cases share one log, so the search is for this URL's own line. The newline in the
    // pattern keeps the address ending in /fail from matching the one that goes on with a query.
    EXPECT_NE(ReadFile(run_log_).find("end " + c.url + "\n"), std::string::npos);
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(YoutubeDLTest, InvalidPageUrlIsRefusedBeforeAnythingRuns) {
  const YoutubeDL you(kResolverName, 20s);
  // Three groups are refused: broken percent escapes such as %zz or a lone % at the end; text
  // unfit as a program argument, being empty, starting with a dash that reads as an option, or
  // holding a control or null byte; and a malformed host or port. The explicit length of 30 keeps
  // what follows the null byte: 28 characters up to the "a", the null and the "z".
  const std::string cases[] = {
      "http://resolver.test/print?%zz",
      "http://resolver.test/print?a%2",
      "http://resolver.test/print?100%",
      "%",
      "-http://resolver.test/print",
      "--version",
      "",
      "http://resolver.test/print?a\x01z",
      std::string("http://resolver.test/print?a\0z", 30),
      "http://bad host/print",
      "http://resolver.test:port/print",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    ::testing::internal::CaptureStderr();
    ResolverOutput got = you.Parse(url);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.text, "");
    EXPECT_FALSE(got.status.ok());
    EXPECT_NE(logged.find(std::string(kLogPrefix) + " " + url + "\n"), std::string::npos) << logged;
    // The first and the last occurrence coincide, so the message was logged exactly once.
    EXPECT_EQ(logged.find(kLogPrefix), logged.rfind(kLogPrefix)) << logged;
  }
  EXPECT_EQ(ReadFile(run_log_), "");
}

TEST_F(YoutubeDLTest, HangingResolverIsKilledWithEverythingItStarted) {
  const YoutubeDL you(kResolverName, 1s);
  const auto start = Clock::now();
  ResolverOutput got = you.Parse(Url("hang", false));
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(got.text, "");
  EXPECT_NE(got.status.message().find("timed out after 1000 ms"), std::string::npos)
      << got.status.message();

  std::istringstream log(ReadFile(run_log_));
  std::string line;
  // Both start at 0 so that a log without a "pids" line stops at the assertions below. A process
  // id of 0 passed to kill would mean the test's own process group and make the check meaningless.
  pid_t shell = 0;
  pid_t sleeper = 0;
  while (std::getline(log, line)) {
    if (line.rfind("pids ", 0) == 0) std::istringstream(line.substr(5)) >> shell >> sleeper;
  }
  ASSERT_GT(shell, 0) << ReadFile(run_log_);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(NoChildLeft());
  // Signal 0 delivers nothing and merely tests whether the process exists. The shell must be gone
  // as soon as Parse returns, while the sleeper gets up to 5 seconds, since a killed process stays
  // visible until its parent or the process that adopts it has reaped it.
  EXPECT_EQ(::kill(shell, 0), -1);
  EXPECT_TRUE(testing::ProcessEndsWithin(sleeper, 5s));
}

TEST_F(YoutubeDLTest, MissingResolverFailsWithoutLogging) {
  const YoutubeDL you(dir_.path() + "/missing/Strandway_you", 20s);
  EXPECT_FALSE(you.Available());
  ::testing::internal::CaptureStderr();
  ResolverOutput got = you.Parse(Url("print"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got.text, "");
  EXPECT_NE(got.status.message().find("No such file or directory"), std::string::npos)
      << got.status.message();
}

TEST_F(YoutubeDLTest, ConcurrentRunsEachGetTheirOwnOutput) {
  auto you = std::make_shared<const YoutubeDL>(kResolverName, 30s);
  std::vector<std::unique_ptr<BackgroundCall<std::string>>> tasks;
  for (int t = 0; t < 4; ++t) {
    // The task number is captured by value because the loop goes on changing t while earlier tasks
    // run, and each task holds its own reference to the runner.
    tasks.push_back(std::make_unique<BackgroundCall<std::string>>([you, t] {
      std::string mismatches;
      for (int i = 0; i < 5; ++i) {
        // No two runs share a URL: task 2, for example, uses the numbers 20 to 24. The resolver
        // prints its argument count and the URL, so output that strayed from another run shows up
        // as a mismatch.
        const std::string url = "http://resolver.test/args?" + std::to_string(t * 10 + i);
        ResolverOutput got = you->Parse(url);
        if (!got.status.ok() || got.text != "1\n" + url + "\n") mismatches += got.text + ";";
      }
      return mismatches;
    }));
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(task->DoneWithin(60s));
    EXPECT_EQ(task->Get(), "");
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST(ExecutablePathTest, BesideTheEngine) {
  EXPECT_EQ(ExecutablePath("/opt/tools/resolver"), "/opt/tools/resolver");
  Result<std::string> own = platform::OwnExecutablePath();
  ASSERT_TRUE(own.ok());
  const std::string beside = ExecutablePath(kResolverName);
  EXPECT_EQ(beside, (std::filesystem::path(own.value()).parent_path() / kResolverName).string());
  EXPECT_TRUE(Exists(beside));
}

TEST(ExecutablePathTest, RuleForAnyEngineAndSuffix) {
  // Windows paths cannot be taken apart by the path rules of this build, so
  // the Windows form is shown with POSIX folders and its suffix.
  struct Case {
    const char* name;
    std::string own;
    std::string file;
    std::string suffix;
    std::string want;
  };
  const Case cases[] = {
      {"beside the engine", "/opt/strandway/strandway-engine", "Strandway_you", "",
       "/opt/strandway/Strandway_you"},
      {"with the Windows suffix", "/opt/strandway/strandway-engine.exe", "Strandway_you", ".exe",
       "/opt/strandway/Strandway_you.exe"},
      {"engine in the root", "/strandway-engine", "Strandway_you", "", "/Strandway_you"},
      {"engine unknown", "", "Strandway_you", "", "./Strandway_you"},
      {"engine unknown, Windows suffix", "", "Strandway_you", ".exe", "./Strandway_you.exe"},
      {"absolute name unchanged", "/opt/strandway/strandway-engine", "/usr/bin/resolver", ".exe",
       "/usr/bin/resolver"},
  };
  // Folder and suffix are added to a bare name, while an absolute one stays as it is even when
  // ".exe" is given. An unknown engine path makes the folder ".", so the result is relative to the
  // working directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExecutablePathBeside(c.own, c.file, c.suffix), c.want);
  }
}

TEST(GetYoutubeDLTest, OneRunnerForTheProcess) {
  ::testing::internal::CaptureStderr();
  YoutubeDL& first = GetYoutubeDL();
  YoutubeDL& second = GetYoutubeDL();
  // The fake resolver is beside the test program: nothing to report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.you(), kResolverName);
  EXPECT_TRUE(first.Available());
}

}  // namespace
}  // namespace strandway
