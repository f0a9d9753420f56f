/*
 * Runs `strandway` commands against an engine started in a scratch folder. `engine_` is the shared
 * state: while it is set, TearDown still has an engine to check and stop. StopEngine clears it,
 * after which a test may call StartEngine again or leave the engine down.
 */
#include "support/command_line_fixture.h"

#include <signal.h>

#include <filesystem>

#include "support/poll.h"

namespace strandway::testing {

void CommandLineFixture::SetUp() {
  InstallEngine();
  StartEngine();
}

void CommandLineFixture::InstallEngine() {
  // Both folders must exist first: the copies go into `bin_`, and the engine opens its log files
  // in `work_`.
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(work_);
  engine_path_ = InstallEngineWithResolver(bin_, resolver_);
}

void CommandLineFixture::TearDown() {
  if (!engine_) return;  // stopped by the test
  if (!engine_->Running()) {
    // What ended it (a sanitizer's report, a fatal line) is at the end of its
    // log, which a long test makes long.
    constexpr size_t kTail = 8000;
    const std::string log = engine_->Stderr();
    ADD_FAILURE() << "The engine ended during the test, with status "
                  << engine_->WaitForExit(std::chrono::milliseconds(0)).value_or(-1)
                  << "; the end of its log:\n"
                  << (log.size() > kTail ? log.substr(log.size() - kTail) : log);
    return;
  }
  StopEngine();
}

void CommandLineFixture::StartEngine() {
  engine_ = std::make_unique<EngineProcess>(work_, engine_path_, engine_environment_);
  ASSERT_TRUE(engine_->WaitUntilServing()) << engine_->Stderr();
}

void CommandLineFixture::StopEngine() {
  engine_->Signal(SIGINT);
  // A failed expectation does not return, so the reset below still happens and kills an engine
  // that outlasted the wait.
  EXPECT_EQ(engine_->WaitForExit(), 0) << engine_->Stderr();
  engine_.reset();
}

ProgramRun CommandLineFixture::Cli(std::vector<std::string> args,
                                   std::chrono::milliseconds timeout) {
  args.insert(args.begin(), STRANDWAY_CLI_PATH);
  return RunProgram(args, work_, timeout);
}

bool CommandLineFixture::LsShows(const std::string& text, std::chrono::seconds bound) {
  // Each poll runs a new `ls`, and text on standard error does not count.
  return PollUntil([&] { return Cli({"ls"}).out.find(text) != std::string::npos; }, bound);
}

}  // namespace strandway::testing
