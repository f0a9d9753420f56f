#pragma once

// What the benchmarks that drive the real engine share: timing, medians,
// child programs measured with their CPU time, a local nginx, and the engine
// downloading one prepared item at a time through its RPC.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strandway_types.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"

namespace strandway::testing {

using BenchClock = std::chrono::steady_clock;

// One measured run.
struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user and system
};

// Prints "<program>: <why>" and exits with 1.
[[noreturn]] void Fail(const std::string& why);

double SecondsSince(BenchClock::time_point start);
double Median(std::vector<double> values);

// A loopback port free at the time of the call.
int FreePort();

// User and system seconds the process `pid` has used so far.
double CpuOf(pid_t pid);

// Runs `argv` (its first word looked up in PATH) to its end, with standard
// output and error going to `log_file` (discarded when empty). The CPU time
// includes that of the children it waited for. Fails the benchmark when the
// program cannot run or exits with another status than 0, quoting the end
// of its log.
Run RunProgram(const std::vector<std::string>& argv, const std::string& log_file = "");
// The same, but nothing when the program fails.
std::optional<Run> TryProgram(const std::vector<std::string>& argv,
                              const std::string& log_file = "");

// One server block of nginx: 127.0.0.1:`port` serving `root`, with
// `directives` ("limit_rate 4m;") added inside the block.
struct NginxSite {
  int port = 0;
  std::string root;
  std::string directives;
};

// nginx serving `sites`, with every file of its own under `prefix`, and
// `http_directives` added to its http block. Started by the constructor,
// which waits until every site accepts connections; stopped when destroyed.
class Nginx {
 public:
  Nginx(const std::string& prefix, const std::vector<NginxSite>& sites,
        const std::string& http_directives = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

 private:
  pid_t pid_ = -1;
};

// What the fake resolver describes a page as: its best format.
struct PageFormat {
  std::string url;
  std::string extension;  // ".bin"
  std::string protocol;   // "http", "m3u8"
};

// The engine in a folder of its own (with `resolver`, the test resolver by
// default, as its page resolver, and `plugins` copied beside it), its front
// end for set-up, and the calls of one download. Downloads go to `movies`,
// made when missing.
class EngineDriver {
 public:
  EngineDriver(const std::string& dir, const std::string& movies,
               const std::vector<std::string>& plugins = {},
               const std::string& resolver = STRANDWAY_FAKE_RESOLVER);
  ~EngineDriver();

  pid_t pid() const { return engine_->pid(); }
  std::string Stderr() const { return engine_->Stderr(); }

  // Adds and resolves a page (its title "run<n>") described as `format`,
  // kept from downloading; returns the item.
  rpc::MediaItem Prepare(const PageFormat& format, int n);
  // Adds and resolves `page` with the engine's resolver, kept from
  // downloading; returns the item. Each call needs a page address of its
  // own (a query string of its own will do). `resolve_seconds`, when
  // given, is set to the seconds from the refresh to the resolved record.
  rpc::MediaItem PreparePage(const std::string& page, double* resolve_seconds = nullptr);

  // Starts the download of `item` and waits until the engine has recorded
  // it as finished; `on_poll`, when given, is called at every look in
  // between. The CPU time is the whole engine process's over that span.
  Run Download(const rpc::MediaItem& item, const std::function<void()>& on_poll = {});

 private:
  void Send(const std::string& bytes);
  rpc::MediaItem WaitForItem(const std::function<bool(const rpc::MediaItem&)>& match);
  // The whole lines the engine logged since the last look.
  std::string FreshLog();

  const std::string dir_;
  RecordingFrontEnd front_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<RawConnection> connection_;
  size_t log_read_ = 0;
};

}  // namespace strandway::testing
