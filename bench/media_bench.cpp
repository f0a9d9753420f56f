// The media operations on files given on the command line, for comparing
// with the ffmpeg command doing the same work: prints the wall and CPU
// seconds (user + system) of the operation alone.
//
//   build/bench/bench/media_bench merge VIDEO AUDIO OUT [mp4|matroska|webm]
//                                    (as ffmpeg -i VIDEO -i AUDIO -map 0:v -map 1:a -c copy OUT)
//   build/bench/bench/media_bench mp3 SOURCE OUT     (as ffmpeg -i SOURCE -vn -q:a 2 OUT)
//   build/bench/bench/media_bench m4a SOURCE OUT     (as ffmpeg -i SOURCE -vn -c:a copy OUT)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "media/audio_convert.h"
#include "media/stream_merge.h"

namespace strandway {
namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int Usage() {
  std::fprintf(stderr,
               "usage: media_bench merge VIDEO AUDIO OUT [container]\n"
               "       media_bench mp3|m4a SOURCE OUT\n");
  return 2;
}

int Run(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string what = argv[1];
  auto wall_start = std::chrono::steady_clock::now();
  double cpu_start = CpuSeconds();
  Status status;
  if (what == "merge" && argc >= 5) {
    status = MergeStreams(MergeInput{argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "mp4", ""},
                          MediaJob{});
  } else if (what == "mp3" || what == "m4a") {
    status = ConvertAudio(
        AudioInput{argv[2], argv[3], what == "mp3" ? AudioOutput::kMp3 : AudioOutput::kM4a, ""},
        MediaJob{});
  } else {
    return Usage();
  }
  double cpu = CpuSeconds() - cpu_start;
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (!status.ok()) {
    std::fprintf(stderr, "media_bench: %s\n", status.message().c_str());
    return 1;
  }
  std::printf("%s wall %.3f s cpu %.3f s\n", what.c_str(), wall, cpu);
  return 0;
}

}  // namespace
}  // namespace strandway

int main(int argc, char** argv) { return strandway::Run(argc, argv); }
