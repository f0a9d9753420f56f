#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/scratch_dir.h"

namespace strandway::testing {

// The command line as a user runs it: the real engine installed in a scratch
// folder with a resolver beside it (the real one unless a test names
// another in `resolver_` before SetUp), run in its own working folder, and
// `strandway` commands run there too. SetUp installs the engine and starts
// it with `engine_environment_` added to its own; TearDown stops it, and
// fails the test when it ended by itself.
class CommandLineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs the engine and `resolver_` in `bin_` (SetUp does, then starts
  // the engine).
  void InstallEngine();
  // Starts the engine in the same folders, with `engine_environment_`.
  void StartEngine();
  // Interrupts the engine and expects it to end with status 0.
  void StopEngine();

  // Runs `strandway` with `args` in the working folder.
  ProgramRun Cli(std::vector<std::string> args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Runs `strandway ls` until its output holds `text`, for at most `bound`.
  bool LsShows(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60));

  std::string resolver_ = STRANDWAY_RESOLVER_PATH;
  std::vector<std::string> engine_environment_;
  ScratchDir dir_;
  const std::string bin_ = dir_.path() + "/bin";
  const std::string work_ = dir_.path() + "/work";
  std::string engine_path_;
  std::unique_ptr<EngineProcess> engine_;
};

}  // namespace strandway::testing
