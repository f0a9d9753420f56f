#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace strandway::resolver {

// The program that reads web pages, unless the environment names another.
inline constexpr char kYtDlpProgram[] = "yt-dlp";
// Names the yt-dlp to run: a path, or a name looked for on the search path.
inline constexpr char kYtDlpVariable[] = "STRANDWAY_YTDLP";
// Seconds one yt-dlp run may take, when the default does not suit.
inline constexpr char kYtDlpTimeoutVariable[] = "STRANDWAY_YTDLP_TIMEOUT";
// Well below the engine's own bound on a resolver run (five minutes), so
// that the user gets yt-dlp's failure rather than the engine's time-out.
inline constexpr std::chrono::seconds kYtDlpTimeout{180};
// The most yt-dlp may print: a playlist of many thousand entries is a few
// megabytes.
inline constexpr size_t kYtDlpOutputLimit = size_t{64} << 20;

// Runs yt-dlp for one page and reads what it prints: the page's media, or
// why there is none. No shell is involved; the page is passed after "--",
// so that it is never read as an option.
class YtDlp {
 public:
  struct Settings {
    std::string command = kYtDlpProgram;  // a path, or a name on the search path
    std::chrono::milliseconds timeout = kYtDlpTimeout;
    size_t output_limit = kYtDlpOutputLimit;
  };

  // The settings the environment asks for (kYtDlpVariable,
  // kYtDlpTimeoutVariable), the defaults otherwise.
  static Settings FromEnvironment();

  explicit YtDlp(Settings settings) : settings_(std::move(settings)) {}

  // yt-dlp's JSON for `page`; a failure's message is meant for the user (yt-dlp
  // missing, its own error, a time-out, output that is not JSON).
  Result<nlohmann::json> Read(const std::string& page) const;

 private:
  Settings settings_;
};

// The full path of `name` when it names a program: itself when it holds a
// slash, else the first executable file of that name in the folders of
// `search_path` (colon-separated, as PATH). Fails when there is none.
Result<std::string> FindProgram(const std::string& name, std::string_view search_path);

// What a user should read of yt-dlp's standard error after a failure: its
// last "ERROR:" message without that prefix and without the name of the
// extractor ("[generic] "), else its last line that is not empty.
std::string YtDlpErrorText(std::string_view standard_error);

}  // namespace strandway::resolver
