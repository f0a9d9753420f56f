/*
 * Finds the yt-dlp program, runs it for one page and turns the outcome into either parsed JSON or
 * a message a user can act on. Settings come from the environment, with defaults for whatever is
 * unset or unusable. A read first resolves the command to a path, then runs it under a time and an
 * output limit, and parses standard output only if the run succeeded. After a failed run, the kept
 * end of standard error supplies the message, unless a limit was the cause.
 */
#include "ytdlp.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "utils/platform/platform.h"
#include "utils/text.h"
#include "ytdlp_description.h"

namespace strandway::resolver {
namespace {

// How much of yt-dlp's standard error is kept: its messages are at the end.
constexpr size_t kErrorTail = 16 * 1024;

// Ends without a full stop, since both callers embed it in a sentence and add their own.
std::string InstallHint() {
  return std::string("install it (sudo apt install yt-dlp), or set ") + kYtDlpVariable +
         " to the yt-dlp program to use";
}

}  // namespace

YtDlp::Settings YtDlp::FromEnvironment() {
  Settings settings;
  // A variable set to nothing counts as unset, so the default command stays.
  if (const char* command = std::getenv(kYtDlpVariable); command != nullptr && *command != '\0') {
    settings.command = command;
  }
  if (const char* text = std::getenv(kYtDlpTimeoutVariable); text != nullptr) {
    std::string_view seconds_text(text);
    int64_t seconds = 0;
    auto [end, error] =
        std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
    // The whole text must be a number from 1 to 86400: "90" gives 90 seconds, while "90s", "0",
    // "100000" or an overflowing number leaves the default in place.
    if (error == std::errc() && end == seconds_text.data() + seconds_text.size() && seconds > 0 &&
        seconds <= 24 * 3600) {
      settings.timeout = std::chrono::seconds(seconds);
    }
  }
  return settings;
}

Result<nlohmann::json> YtDlp::Read(const std::string& page) const {
  const char* search_path = std::getenv("PATH");
  Result<std::string> program =
      FindProgram(settings_.command, search_path != nullptr ? search_path : "/usr/bin:/bin");
  if (!program.ok()) {
    // With the default command the user has probably set nothing, so the advice is to install;
    // otherwise the message quotes the configured command.
    if (settings_.command == kYtDlpProgram) {
      return Status::Error(
          "Reading web pages needs yt-dlp, which is not installed: " + InstallHint() + ".");
    }
    return Status::Error(std::string(kYtDlpVariable) + " names \"" + settings_.command +
                         "\", which is not a program that can be run: " + InstallHint() + ".");
  }
  const std::vector<std::string> arguments = {"--dump-single-json",
                                              "--flat-playlist",
                                              "--no-warnings",
                                              "--no-progress",
                                              "--socket-timeout",
                                              "20",
                                              "--",
                                              page};
  platform::ProgramOutput run = platform::RunProgram(program.value(), arguments, settings_.timeout,
                                                     settings_.output_limit, kErrorTail);
  if (!run.status.ok()) {
    // The two limits are recognised by the wording of the status message, so these phrases must
    // match those of platform::RunProgram; any other wording falls through to yt-dlp's own error
    // text.
    const std::string& why = run.status.message();
    if (why.find("timed out") != std::string::npos) {
      // The timeout is held in milliseconds: 180000 is reported as 180 seconds.
      const auto seconds = settings_.timeout.count() / 1000;
      return Status::Error("yt-dlp did not finish reading the page within " +
                           std::to_string(seconds) + (seconds == 1 ? " second." : " seconds."));
    }
    if (why.find("printed more than") != std::string::npos) {
      return Status::Error("yt-dlp printed more than " +
                           std::to_string(settings_.output_limit >> 20) +
                           " MiB about the page, more than any page description needs.");
    }
    std::string said = YtDlpErrorText(run.errors);
    if (said.empty()) return Status::Error("yt-dlp failed (" + why + ").");
    return Status::Error(said);
  }
  nlohmann::json info = ParseYtDlpInfo(run.output);
  // Parsing does not throw: malformed text yields a discarded value, which fails this test just as
  // a valid array or number does.
  if (!info.is_object()) {
    return Status::Error(
        "yt-dlp did not describe the page: what it printed is not a JSON object in UTF-8 (" +
        std::to_string(run.output.size()) + " bytes).");
  }
  return info;
}

Result<std::string> FindProgram(const std::string& name, std::string_view search_path) {
  if (name.empty()) return Status::Error("no program named");
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return Status::Error(name + ": not an executable file");
  }
  while (true) {
    // Without a further colon, substr takes all that remains, so the last folder is still tried
    // before the loop ends.
    size_t colon = search_path.find(':');
    std::string folder(search_path.substr(0, colon));
    // An empty entry is the working folder, which is never searched here.
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return Status::Error(name + ": not found on the search path");
}

// Walks the lines in order, each later error replacing the earlier one. For example, "ERROR:
// [generic] Unsupported URL" becomes "Unsupported URL". Blank input gives an empty text, for which
// Read reports the run's status instead.
std::string YtDlpErrorText(std::string_view standard_error) {
  std::string last_line;
  std::string last_error;
  while (!standard_error.empty()) {
    size_t end = standard_error.find('\n');
    std::string_view line = Trim(standard_error.substr(0, end));
    standard_error.remove_prefix(end == std::string_view::npos ? standard_error.size() : end + 1);
    if (line.empty()) continue;
    last_line = std::string(line);
    constexpr std::string_view kError = "ERROR:";
    if (line.substr(0, kError.size()) != kError) continue;
    line = Trim(line.substr(kError.size()));
    // Only a bracket at the very start is dropped, and only when "] " closes it; brackets later in
    // the message stay.
    if (!line.empty() && line.front() == '[') {
      size_t close = line.find("] ");
      if (close != std::string_view::npos) line = Trim(line.substr(close + 2));
    }
    last_error = std::string(line);
  }
  return last_error.empty() ? last_line : last_error;
}

}  // namespace strandway::resolver
