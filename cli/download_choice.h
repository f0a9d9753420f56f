#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "strandway_types.h"

// What a download is to give: the best video, the video within a number of
// lines, or its audio alone as MP3 or M4A. The front ends name it with
// these words and send it in the record's DownloadSettings.
namespace strandway::cli {

// The heights the menus offer; any other number of lines is accepted too.
inline constexpr int32_t kOfferedHeights[] = {2160, 1440, 1080, 720, 480, 360};
// Taller than any video: a typing error rather than a cap.
inline constexpr int32_t kMaxHeight = 100000;

// The choice an addition names; nothing named takes the configured default.
struct DownloadChoice {
  std::optional<std::string> audio;   // "Mp3" or "M4a"
  std::optional<int32_t> max_height;  // 0: the best there is
};

// "--quality": a number of lines ("720", or "720p"), or "best" / "0" for no
// cap (0). Anything else is refused, saying what is accepted.
Result<int32_t> ParseQuality(std::string_view text);
// "--audio": "mp3" or "m4a" in any letter case, as the engine names them
// ("Mp3", "M4a").
Result<std::string> ParseAudio(std::string_view text);
// "Mp4", "Mp3" or "M4a" for a format name in any letter case ("mp3",
// "MP4"); nothing for another name.
std::optional<std::string> OutputFormatName(std::string_view text);

// The settings an addition sends: the choice named, else the configured
// default (`config`'s output format and height cap), else the best video. A
// named audio choice has no cap; a named cap is a video choice.
rpc::DownloadSettings SettingsFor(const DownloadChoice& choice,
                                  const std::optional<rpc::Configuration>& config);

// The choice as lists show it: "mp3", "m4a", "≤720p" for a capped video,
// and nothing for the best video (nor for a record without settings).
std::string ChoiceText(const rpc::DownloadSettings& settings);

}  // namespace strandway::cli
