/*
 * Runs ffprobe on a media file and turns its JSON report into a MediaProbe. A missing program, a
 * failed run or output without a format object gives nullopt with the reason in *error, which is
 * written only then.
 */
#include "support/media_probe.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace strandway::testing {

std::optional<MediaProbe> ProbeMedia(const std::string& path, const std::string& work_dir,
                                     std::string* error) {
  const std::string ffprobe = FindProgram("ffprobe");
  if (ffprobe.empty()) {
    *error = "ffprobe is not on the PATH";
    return std::nullopt;
  }
  ProgramRun run = RunProgram(
      {ffprobe, "-v", "error", "-show_entries",
       "format=format_name,duration:stream=codec_type,codec_name,height", "-of", "json", path},
      work_dir, std::chrono::seconds(30));
  if (run.exit_status != 0) {
    *error = "ffprobe " + path + " failed: " + run.err;
    return std::nullopt;
  }
  // With exceptions off, unparsable output gives a discarded value, which fails is_object() below.
  const nlohmann::json json = nlohmann::json::parse(run.out, nullptr, false);
  if (!json.is_object() || !json.contains("format") || !json["format"].is_object()) {
    *error = "ffprobe " + path + " printed no format: " + run.out;
    return std::nullopt;
  }
  MediaProbe probe;
  const nlohmann::json& format = json["format"];
  probe.format = format.value("format_name", "");
  // ffprobe prints the duration as a JSON string; a report without one gives 0.
  probe.duration = std::strtod(format.value("duration", "0").c_str(), nullptr);
  for (const nlohmann::json& stream : json.value("streams", nlohmann::json::array())) {
    probe.stream_types.push_back(stream.value("codec_type", ""));
    probe.codecs.push_back(stream.value("codec_name", ""));
    // The first video stream with a height sets it; 0 stands for none yet.
    if (probe.height == 0 && probe.stream_types.back() == "video") {
      probe.height = stream.value("height", 0);
    }
  }
  return probe;
}

}  // namespace strandway::testing
