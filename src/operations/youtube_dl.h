#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace strandway {

// The page resolver's file name, without folder or executable suffix.
inline constexpr char kResolverName[] = "Strandway_you";
// How long one resolver run may take before it is killed and fails: long
// enough for any real page, short enough that a hung resolver cannot hold a
// refresh for ever.
inline constexpr std::chrono::minutes kResolverTimeout{5};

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
  // Runs the resolver for `page_url` and waits for it to end. A page address
  // that is not a valid URI reference, or that begins with "-" (it would
  // reach the resolver as an option), is refused before anything runs, with
  // the log line "Invalid page url provided to you:".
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
// a slash is returned unchanged.
std::string ExecutablePath(const std::string& name);

}  // namespace strandway
