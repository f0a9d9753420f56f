#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace strandway::testing {

// A program run by a test, with its standard output and error captured to
// files in a folder of the test's and standard input from the null device.
// Killed (and waited for) when destroyed.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the program's path) in `work_dir`; the
  // captured output goes to `<work_dir>/<name>.stdout` and `.stderr`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& work_dir,
               const std::string& name);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status once the program has ended within `timeout`; -1 when a
  // signal ended it; nothing while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  void Signal(int signal);
  // Waits at most `timeout` until `text` appears on standard output.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::optional<int> exit_status_;
};

// What a program printed and how it ended.
struct ProgramRun {
  std::optional<int> exit_status;  // nothing when it did not end in time (then it is killed)
  std::string out;
  std::string err;
};

// The full path of the program `name` in a folder of the PATH; empty when
// there is none.
std::string FindProgram(const std::string& name);

// Runs `argv` in `work_dir` to its end, waiting at most `timeout`.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& work_dir,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace strandway::testing
