#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace strandway {

// The page resolver's file name, without folder or executable suffix.
inline constexpr char kResolverName[] = "Strandway_you";
// How long one resolver run may take before it is killed and fails: long
// enough for any real page, short enough that a hung resolver cannot hold a
// refresh for ever.
inline constexpr std::chrono::minutes kResolverTimeout{5};
// The most a resolver may print: descriptions are small, and a runaway
// resolver must not exhaust the engine's memory.
inline constexpr size_t kResolverOutputLimit = size_t{64} << 20;

// What one resolver run printed, and why it failed (success when it ended
// with status 0). Output collected before a failure is kept.
struct ResolverOutput {
  std::string text;
  Status status;
};

// Runs the external page resolver: one process per page, given the page
// address as its only argument, without a shell, with standard input from
// the null device and standard error discarded; what it prints on standard
// output is the page's description. Keeps no state between runs;
// thread-safe.
class YoutubeDL {
 public:
  // `you` is a file name beside the engine's executable, or an absolute path.
  explicit YoutubeDL(std::string you = kResolverName,
                     std::chrono::milliseconds timeout = kResolverTimeout);

  // True when the resolver's file exists.
  bool Available() const;
  // Runs the resolver for `page_url` and waits for it to end, at most for
  // the time-out given at construction. A page address that is empty, is not
  // a valid URI reference (an invalid percent-escape, a control character, a
  // malformed host or port), or begins with "-" (it would reach the resolver
  // as an option) is refused before anything runs, with the log line
  // "Invalid page url provided to you:". Relative references and blanks pass
  // unchanged. Resolver failures (it cannot start, ends with another status
  // than 0, or runs out of time) are returned, not logged.
  ResolverOutput Parse(const std::string& page_url) const;

  const std::string& you() const { return you_; }

 private:
  const std::string you_;
  const std::chrono::milliseconds timeout_;
};

// The process-wide runner, made on first use; logs "Executable `you` doesn't
// exist in working path." then when the resolver's file is missing.
YoutubeDL& GetYoutubeDL();

// The full path of the executable `name` in the folder of the engine's own
// executable, with the platform's executable suffix; a name that begins with
// a slash is returned unchanged. When the engine's own path is unknown, the
// folder is the working directory (as "./").
std::string ExecutablePath(const std::string& name);

// The rule behind ExecutablePath, for a given own executable path (empty when
// unknown) and suffix.
std::string ExecutablePathBeside(std::string_view own_executable, std::string_view name,
                                 std::string_view suffix);

}  // namespace strandway
