#include "operations/youtube_dl.h"

#include <curl/curl.h>

#include <cctype>
#include <string>
#include <utility>

#include "base/log.h"
#include "utils/paths.h"
#include "utils/platform/platform.h"

namespace strandway {
namespace {

// True when every "%" is followed by two hexadecimal digits; the URL parser
// lets a stray one through.
bool PercentEscapesValid(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The length of the scheme with its ":" that `text` begins with; 0 for none.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// True when `text` is a URI reference: an absolute address, or one relative
// to some page. The URL parser takes only addresses with "//" after the
// scheme, so a relative one is parsed against a placeholder base, and of an
// opaque one ("mailto:x", "magnet:?xt=...") only the part after the scheme.
bool IsUriReference(const std::string& text) {
  // A NUL would cut the address short on its way to the parser and to the
  // resolver.
  if (text.find('\0') != std::string::npos || !PercentEscapesValid(text)) return false;
  std::string reference = text;
  size_t scheme = SchemeLength(text);
  if (scheme > 0 && text.compare(scheme, 2, "//") != 0) reference = text.substr(scheme);
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool valid = curl_url_set(url, CURLUPART_URL, "http://base.invalid/", 0) == CURLUE_OK &&
               curl_url_set(url, CURLUPART_URL, reference.c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK;
  curl_url_cleanup(url);
  return valid;
}

}  // namespace

YoutubeDL::YoutubeDL(std::string you, std::chrono::milliseconds timeout)
    : you_(std::move(you)), timeout_(timeout) {}

bool YoutubeDL::Available() const { return Exists(ExecutablePath(you_)); }

ResolverOutput YoutubeDL::Parse(const std::string& page_url) const {
  const std::string program = ExecutablePath(you_);
  // An empty address would pass as a relative reference, but names no page.
  if (page_url.empty() || page_url[0] == '-' || !IsUriReference(page_url)) {
    log::Line("Invalid page url provided to you:", page_url);
    return {"", Status::Error("invalid page url: \"" + page_url + "\"")};
  }
  platform::ProgramOutput run =
      platform::RunProgram(program, {page_url}, timeout_, kResolverOutputLimit);
  return {std::move(run.output), std::move(run.status)};
}

YoutubeDL& GetYoutubeDL() {
  // Never destroyed: tasks may still use it while the process ends.
  static YoutubeDL* const runner = [] {
    auto* made = new YoutubeDL();
    if (!made->Available()) log::Line("Executable `you` doesn't exist in working path.");
    return made;
  }();
  return *runner;
}

std::string ExecutablePath(const std::string& name) {
  Result<std::string> own = platform::OwnExecutablePath();
  return ExecutablePathBeside(own.ok() ? own.value() : "", name, platform::ExecutableSuffix());
}

std::string ExecutablePathBeside(std::string_view own_executable, std::string_view name,
                                 std::string_view suffix) {
  if (name.starts_with('/')) return std::string(name);
  // The last element of the executable's path is its file name.
  std::string folder = own_executable.empty() ? "." : JoinPath(own_executable, "..");
  std::string path = JoinPath(folder, name);
  // Cleaning drops a leading "./"; without a folder, a bare name could be
  // taken as one to look up on the search path.
  if (path.find('/') == std::string::npos) path = "./" + path;
  return path + std::string(suffix);
}

}  // namespace strandway
