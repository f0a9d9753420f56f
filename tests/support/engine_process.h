#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace strandway::testing {

// The real engine binary running in a working folder of the test's, with its
// standard output and error captured to files there. Killed when destroyed.
class EngineProcess {
 public:
  // Starts the engine in `work_dir`: the built one, or the copy at
  // `engine_path`, with `environment` ("NAME=value") added to the test's.
  explicit EngineProcess(const std::string& work_dir, const std::string& engine_path = "",
                         const std::vector<std::string>& environment = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits until the engine accepts connections on its RPC port; false when it
  // exits or `timeout` passes first.
  bool WaitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Wait until `text` appears on standard error or standard output.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Signal(int signal);
  // The exit status once the engine has exited within `timeout`; -1 for a
  // process ended by a signal; nothing when it is still running.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  pid_t pid() const { return pid_; }
  // The peak resident memory of the running engine, in KiB.
  long PeakResidentKiB() const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool WaitForText(const std::string& file, const std::string& text,
                   std::chrono::milliseconds timeout) const;

  std::string work_dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Copies the built engine and a resolver (as "Strandway_you"; the test
// resolver unless `resolver` names another) into `folder`, which must exist,
// and returns the copied engine's path.
std::string InstallEngineWithResolver(const std::string& folder,
                                      const std::string& resolver = STRANDWAY_FAKE_RESOLVER);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The engine's RPC port on the loopback interface.
inline constexpr int kEnginePort = 52138;

}  // namespace strandway::testing
