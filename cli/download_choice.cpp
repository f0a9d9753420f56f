/*
 * Converts between the words a user types, the engine's format names and the settings stored with
 * a record. ParseQuality and ParseAudio each check one option and give values that fit a
 * DownloadChoice. SettingsFor turns that choice, or the configured default, into settings, and
 * ChoiceText turns settings back into a short label.
 */
#include "download_choice.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "models/download_choice.h"

namespace strandway::cli {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values, which bytes above 127 have where char is
  // signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool IsAudio(const std::string& format) { return format == kMp3Output || format == kM4aOutput; }

}  // namespace

Result<int32_t> ParseQuality(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "best") return 0;
  std::string_view digits = lower;
  // Drops one suffix only: "720P" is read as 720, while "720pp" keeps a letter and is refused
  // below.
  if (!digits.empty() && digits.back() == 'p') digits.remove_suffix(1);
  int32_t lines = -1;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, lines);
  // Each test catches its own case: "p" leaves no digits, "720i" stops before the end, and "-5"
  // parses but is negative. "0" passes and means no cap.
  if (digits.empty() || error != std::errc() || stop != end || lines < 0 || lines > kMaxHeight) {
    return Status::Error("\"" + std::string(text) +
                         "\" is no quality: give the video's lines at most, such as 1080, 720 or "
                         "480, or best");
  }
  return lines;
}

Result<std::string> ParseAudio(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "mp3") return std::string(kMp3Output);
  if (lower == "m4a") return std::string(kM4aOutput);
  return Status::Error("\"" + std::string(text) + "\" is no audio format: give mp3 or m4a");
}

std::optional<std::string> OutputFormatName(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "mp4") return kMp4Output;
  if (lower == "mp3") return kMp3Output;
  if (lower == "m4a") return kM4aOutput;
  return std::nullopt;
}

rpc::DownloadSettings SettingsFor(const DownloadChoice& choice,
                                  const std::optional<rpc::Configuration>& config) {
  rpc::DownloadSettings settings;
  // Audio is tested first, so it wins when a height is named too.
  if (choice.audio) {
    settings.__set_output_format(*choice.audio);
    settings.__set_max_height(0);
  } else if (choice.max_height) {
    // A named cap forces video even when the configured default is audio: 720 over a configured
    // Mp3 gives Mp4 at 720.
    settings.__set_output_format(kMp4Output);
    settings.__set_max_height(*choice.max_height);
  } else {
    // A format the front ends do not know (an older or hand-edited file)
    // stands for the video.
    const std::string format =
        config ? OutputFormatName(config->output_format).value_or(kMp4Output) : kMp4Output;
    settings.__set_output_format(format);
    // A configured "mp3" with a cap of 1080 gives Mp3 and 0; a negative cap counts as none.
    settings.__set_max_height(config && !IsAudio(format) ? std::max(config->max_height, 0) : 0);
  }
  return settings;
}

std::string ChoiceText(const rpc::DownloadSettings& settings) {
  const std::optional<std::string> format = OutputFormatName(settings.output_format);
  if (format == kMp3Output) return "mp3";
  if (format == kM4aOutput) return "m4a";
  if (settings.max_height > 0) return "\xe2\x89\xa4" + std::to_string(settings.max_height) + "p";
  return "";
}

}  // namespace strandway::cli
