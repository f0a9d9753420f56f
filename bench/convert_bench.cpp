// The conversion of a stream's audio to MP3 by the media library (the
// engine's ConvertAudio, run by media_bench) against
// `ffmpeg -i SOURCE -q:a 2 out.mp3`, which asks libmp3lame for the same VBR
// quality. The source, made here with ffmpeg, is a stereo AAC M4A of the
// given length (a swept tone with some noise, so that the encoder has work).
// Both results are checked with ffprobe (MP3, no video, the source's
// duration). Prints every run, the medians and the ratio library / ffmpeg of
// the median CPU time (user and system, of each program's process).
//
//   build/bench/bench/convert_bench [runs] [seconds]     (5 runs; 600 s)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/media_probe.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;

void CheckResult(const std::string& path, const std::string& who, double seconds,
                 const std::string& scratch) {
  std::string error;
  std::optional<MediaProbe> probe = ProbeMedia(path, scratch, &error);
  if (!probe) Fail(who + "'s file does not read: " + error);
  if (probe->format != "mp3" || probe->stream_types != std::vector<std::string>{"audio"}) {
    Fail(who + "'s file is not an MP3 of one audio stream: " + probe->format);
  }
  if (std::abs(probe->duration - seconds) > 0.5) {
    Fail(who + "'s file lasts " + std::to_string(probe->duration) + " s, not " +
         std::to_string(seconds));
  }
}

int Main(int runs, int seconds) {
  ScratchDir dir;
  const std::string source = dir.path() + "/source.m4a";
  std::printf("Making %d s of AAC audio...\n", seconds);
  std::fflush(stdout);
  RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "aevalsrc=0.4*sin(2*PI*(300+200*sin(t/3))*t)+0.05*(random(0)-0.5)|"
              "0.4*sin(2*PI*(450+150*sin(t/5))*t)+0.05*(random(1)-0.5):s=44100",
              "-t", std::to_string(seconds), "-c:a", "aac", "-b:a", "128k", source},
             dir.path() + "/source.log");
  const std::string ours = dir.path() + "/library.mp3";
  const std::string theirs = dir.path() + "/ffmpeg.mp3";
  std::map<std::string, std::vector<double>> wall, cpu;
  auto record = [&](const std::string& who, int i, const Run& run) {
    wall[who].push_back(run.wall);
    cpu[who].push_back(run.cpu);
    std::printf("run %d %-7s wall %7.3f s  cpu %7.3f s\n", i, who.c_str(), run.wall, run.cpu);
  };
  for (int i = 0; i < runs; ++i) {
    std::vector<std::function<void()>> turns = {
        [&] {
          Run run =
              RunProgram({STRANDWAY_MEDIA_BENCH, "mp3", source, ours}, dir.path() + "/library.log");
          CheckResult(ours, "the library", seconds, dir.path());
          fs::remove(ours);
          record("library", i, run);
        },
        [&] {
          Run run = RunProgram(
              {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-q:a", "2", theirs},
              dir.path() + "/ffmpeg.log");
          CheckResult(theirs, "ffmpeg", seconds, dir.path());
          fs::remove(theirs);
          record("ffmpeg", i, run);
        },
    };
    // Turns alternate, so that neither always follows the other.
    std::rotate(turns.begin(), turns.begin() + i % turns.size(), turns.end());
    for (const auto& turn : turns) turn();
    std::fflush(stdout);
  }
  for (const auto& [who, values] : cpu) {
    std::printf("median %-7s wall %7.3f s  cpu %7.3f s\n", who.c_str(), Median(wall[who]),
                Median(values));
  }
  const double engine = Median(cpu["library"]);
  const double peer = Median(cpu["ffmpeg"]);
  std::printf("ratio library/ffmpeg: cpu %.3f  wall %.3f\n", engine / peer,
              Median(wall["library"]) / Median(wall["ffmpeg"]));
  std::printf("RATIO mp3-cpu-vs-ffmpeg %.6g %.6g %.3f\n", engine, peer, engine / peer);
  return 0;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  if (runs < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: convert_bench [runs] [seconds]\n");
    return 2;
  }
  return strandway::testing::Main(runs, seconds);
}
