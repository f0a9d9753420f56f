// An HLS stream downloaded by the engine (its segmented-stream plug-in,
// libhopper.so, joining the segments into an MP4 file) against `ffmpeg -i URL
// -c copy` and `yt-dlp --concurrent-fragments 4`: nginx serves the stream on
// the loopback interface, unthrottled and at 4 MiB/s per connection
// (`limit_rate 4m`), and the three fetch it in turns. Prints every run and,
// per mode, the ratios of the medians beside the goals the engine is to meet.
//
// The stream (about 1 GiB in 300 one-second segments by default) is made once
// with ffmpeg and kept in the stream folder: 20 s of a 1280x720 test picture
// at about 28 Mbit/s, looped by stream copy to the length asked for.
//
//   scripts/install-deps.sh bench
//   ninja -C build/bench hls_bench strandway-engine hopper
//   unshare -n bash -c 'ip link set lo up && build/bench/bench/hls_bench'
//
// Options:
//   --runs N          runs of each program per mode (3)
//   --seconds S       length of the stream, in seconds (300)
//   --mode M          unthrottled, limited or both (both)
//   --stream-dir DIR  where the stream is made and kept
//                     (/tmp/strandway-hls-bench)
//
// ffmpeg's HLS reader fetches the next segment ahead over a second
// connection (its http_multiple option, on for HTTP/1.1 servers), so in the
// limited mode it reads at twice the rate of one connection.
//
// Needs the engine's port free: no other engine may run (a network namespace
// of its own, as above, keeps it apart from everything).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/hls_stream_maker.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;

// The looped piece of the stream, in seconds.
constexpr int kBaseSeconds = 20;
// Fragments at once asked of yt-dlp: the plug-in's first number of
// transfers (it takes more when they are faster).
constexpr char kFragments[] = "4";
// The per-connection rate of the limited mode, as nginx reads it.
constexpr char kLimitRate[] = "4m";

struct Options {
  int runs = 3;
  int seconds = 300;
  bool unthrottled = true;
  bool limited = true;
  std::string stream_dir = "/tmp/strandway-hls-bench";
};

struct Stream {
  std::string folder;  // stream.m3u8 and its segments
  int segments = 0;
  double seconds = 0;  // the sum of the segments' durations
  double bytes = 0;
};

bool IsFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::vector<std::string> Ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(),
                   {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  return arguments;
}

// Makes the stream of `seconds` under `cache` unless it is there already.
Stream MakeStream(const std::string& cache, int seconds) {
  fs::create_directories(cache);
  const std::string base = cache + "/base.mp4";
  if (!IsFile(base)) {
    std::printf("Encoding %d s of test video (once)...\n", kBaseSeconds);
    std::fflush(stdout);
    // Noise keeps the picture from compressing to little; a key frame every
    // second lets the segments be one second long.
    const std::string part = cache + "/base.part.mp4";
    TestSignal signal;
    signal.picture = "testsrc2=size=1280x720:rate=25";
    signal.sample_rate = 48000;
    signal.seconds = kBaseSeconds;
    signal.audio_bit_rate = "128k";
    signal.video_options = {
        "-vf", "noise=alls=6:allf=t", "-b:v", "28M", "-maxrate", "28M", "-bufsize", "28M"};
    RunProgram(Ffmpeg(TestSignalArgs(signal, part)), cache + "/encode.log");
    fs::rename(part, base);
  }
  Stream stream;
  stream.folder = cache + "/" + std::to_string(seconds) + "s";
  const std::string complete = stream.folder + "/complete";
  if (!IsFile(complete)) {
    std::printf("Making the %d s stream (once)...\n", seconds);
    std::fflush(stdout);
    fs::remove_all(stream.folder);
    fs::create_directories(stream.folder);
    const int loops = (seconds + kBaseSeconds - 1) / kBaseSeconds - 1;
    RunProgram(Ffmpeg({"-stream_loop", std::to_string(loops), "-i", base, "-t",
                       std::to_string(seconds), "-c", "copy", "-f", "hls", "-hls_time", "1",
                       "-hls_playlist_type", "vod", "-hls_segment_filename",
                       stream.folder + "/seg_%05d.ts", stream.folder + "/stream.m3u8"}),
               cache + "/segment.log");
    std::ofstream(complete) << "made\n";
  }
  std::ifstream playlist(stream.folder + "/stream.m3u8");
  for (std::string line; std::getline(playlist, line);) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      ++stream.segments;
      stream.seconds += std::atof(line.c_str() + 8);
    } else if (!line.empty() && line[0] != '#') {
      stream.bytes += static_cast<double>(fs::file_size(stream.folder + "/" + line));
    }
  }
  if (stream.segments == 0) Fail("the playlist in " + stream.folder + " lists no segments");
  return stream;
}

// Reads every file of `folder` once, so that nginx serves from memory.
void WarmPageCache(const std::string& folder) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
}

// The duration ffprobe reads in `file`; nothing when it reads none.
std::optional<double> ProbeDuration(const std::string& file, const std::string& log) {
  if (!TryProgram(
          {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file},
          log)) {
    return std::nullopt;
  }
  std::istringstream text(ReadFile(log));
  double seconds = 0;
  if (!(text >> seconds)) return std::nullopt;
  return seconds;
}

// One program's figures in one mode.
struct Figures {
  std::vector<double> wall;
  std::vector<double> cpu;
};

struct ModeResult {
  std::string name;
  Figures engine, ffmpeg, ytdlp;
};

class Bench {
 public:
  Bench(const Options& options, const Stream& stream, const std::string& dir)
      : options_(options),
        stream_(stream),
        dir_(dir),
        out_(dir + "/out"),
        engine_(dir + "/engine", out_ + "/engine", {STRANDWAY_HOPPER_PLUGIN}) {}

  ModeResult Mode(const std::string& name, const std::string& url) {
    ModeResult result;
    result.name = name;
    const std::vector<std::function<void()>> turns = {
        [&] { TimeEngine(result, url); }, [&] { TimePeer(result.ffmpeg, "ffmpeg", url); },
        [&] { TimePeer(result.ytdlp, "yt-dlp", url); }};
    for (int i = 0; i < options_.runs; ++i) {
      // Turns rotate, so that none always follows the same one.
      for (size_t t = 0; t < turns.size(); ++t) {
        std::printf("%-11s run %d ", name.c_str(), i + 1);
        turns[(static_cast<size_t>(i) + t) % turns.size()]();
        std::fflush(stdout);
      }
    }
    return result;
  }

  bool all_complete() const { return incomplete_ == 0; }

 private:
  void TimeEngine(ModeResult& result, const std::string& url) {
    rpc::MediaItem item = engine_.Prepare(PageFormat{url, ".mp4", "m3u8"}, items_++);
    // When every segment is in the plug-in's folder, the fetching is over
    // and the joining begins.
    const std::string segments = item.meta.path + "_tmp";
    const auto start = BenchClock::now();
    const double cpu_start = CpuOf(engine_.pid());
    auto last_look = start;
    std::optional<Run> fetched;
    Run run = engine_.Download(item, [&] {
      const auto now = BenchClock::now();
      if (fetched || now - last_look < std::chrono::milliseconds(20)) return;
      last_look = now;
      int done = 0;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(segments, error)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("Seg_", 0) == 0 && file.size() > 3 &&
            file.compare(file.size() - 3, 3, ".ts") == 0) {
          ++done;
        }
      }
      if (done == stream_.segments) {
        fetched = Run{SecondsSince(start), CpuOf(engine_.pid()) - cpu_start};
      }
    });
    result.engine.wall.push_back(run.wall);
    result.engine.cpu.push_back(run.cpu);
    PrintRun("engine", run, item.meta.path);
    if (fetched) {
      std::printf("  (fetch %.3f s cpu %.3f s, join %.3f s cpu %.3f s)", fetched->wall,
                  fetched->cpu, run.wall - fetched->wall, run.cpu - fetched->cpu);
    }
    std::printf("\n");
    fs::remove(item.meta.path);
  }

  void TimePeer(Figures& figures, const std::string& program, const std::string& url) {
    const std::string out = out_ + "/" + program + ".mp4";
    const std::string log = dir_ + "/" + program + ".log";
    Run run = program == "ffmpeg"
                  ? RunProgram(Ffmpeg({"-i", url, "-c", "copy", out}), log)
                  : RunProgram({"yt-dlp", "--ignore-config", "--no-progress",
                                "--concurrent-fragments", kFragments, "-o", out, url},
                               log);
    figures.wall.push_back(run.wall);
    figures.cpu.push_back(run.cpu);
    PrintRun(program, run, out);
    std::printf("\n");
    fs::remove(out);
  }

  // Prints the run's figures and checks its file: not empty, and as long as
  // the stream.
  void PrintRun(const std::string& program, const Run& run, const std::string& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    std::printf("%-7s %8.3f s %7.1f MB/s  cpu %7.3f s  file %7.1f MB", program.c_str(), run.wall,
                stream_.bytes / run.wall / 1e6, run.cpu,
                error ? 0.0 : static_cast<double>(size) / 1e6);
    std::optional<double> seconds;
    if (!error && size > 0) seconds = ProbeDuration(file, dir_ + "/ffprobe.log");
    if (seconds) std::printf(" %7.2f s", *seconds);
    if (!seconds || std::fabs(*seconds - stream_.seconds) > std::max(1.0, stream_.seconds / 100)) {
      std::printf("  INCOMPLETE (the stream lasts %.2f s)", stream_.seconds);
      ++incomplete_;
    }
  }

  const Options& options_;
  const Stream& stream_;
  const std::string dir_;
  const std::string out_;
  EngineDriver engine_;
  int items_ = 0;
  int incomplete_ = 0;
};

// One ratio of medians, and its goal when it has one.
void PrintRatio(const char* what, double ratio, double goal) {
  std::printf("  %-22s %6.3f", what, ratio);
  if (goal > 0) std::printf("   goal <= %.2f: %s", goal, ratio <= goal ? "met" : "MISSED");
  std::printf("\n");
}

void PrintSummary(const ModeResult& mode, const Stream& stream) {
  auto line = [&](const char* program, const Figures& figures) {
    std::printf("  %-7s median %8.3f s %7.1f MB/s  cpu %7.3f s\n", program, Median(figures.wall),
                stream.bytes / Median(figures.wall) / 1e6, Median(figures.cpu));
  };
  std::printf("%s:\n", mode.name.c_str());
  line("engine", mode.engine);
  line("ffmpeg", mode.ffmpeg);
  line("yt-dlp", mode.ytdlp);
  const bool limited = mode.name == "limited";
  PrintRatio("engine/ffmpeg wall", Median(mode.engine.wall) / Median(mode.ffmpeg.wall),
             limited ? 0.35 : 1.0);
  PrintRatio("engine/ffmpeg cpu", Median(mode.engine.cpu) / Median(mode.ffmpeg.cpu),
             limited ? 0 : 1.5);
  PrintRatio("engine/yt-dlp wall", Median(mode.engine.wall) / Median(mode.ytdlp.wall),
             limited ? 1.0 : 0);
  PrintRatio("engine/yt-dlp cpu", Median(mode.engine.cpu) / Median(mode.ytdlp.cpu), 0);
}

int Main(const Options& options) {
  const Stream stream = MakeStream(options.stream_dir, options.seconds);
  std::printf("Stream: %d segments, %.1f MB, %.2f s, in %s\n", stream.segments, stream.bytes / 1e6,
              stream.seconds, stream.folder.c_str());
  WarmPageCache(stream.folder);

  ScratchDir dir;
  const int open_port = FreePort();
  int limited_port = FreePort();
  while (limited_port == open_port) limited_port = FreePort();
  Nginx nginx(dir.path() + "/nginx",
              {{open_port, stream.folder, ""},
               {limited_port, stream.folder, std::string("limit_rate ") + kLimitRate + ";"}},
              "  default_type application/octet-stream;\n"
              "  types {\n    application/vnd.apple.mpegurl m3u8;\n    video/mp2t ts;\n  }\n");
  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/stream.m3u8"; };
  // Loads both programs once, unmeasured.
  RunProgram({"ffmpeg", "-version"});
  RunProgram({"yt-dlp", "--version"});

  Bench bench(options, stream, dir.path());
  std::vector<ModeResult> results;
  if (options.unthrottled) results.push_back(bench.Mode("unthrottled", url(open_port)));
  if (options.limited) results.push_back(bench.Mode("limited", url(limited_port)));

  std::printf("\nMedians of %d runs; the limited mode serves %s per connection.\n", options.runs,
              kLimitRate);
  for (const ModeResult& mode : results) PrintSummary(mode, stream);
  if (!bench.all_complete()) {
    std::printf("Some files were incomplete: see INCOMPLETE above.\n");
    return 1;
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: hls_bench [--runs N] [--seconds S] [--mode unthrottled|limited|both] "
               "[--stream-dir DIR]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage();
    const std::string value = argv[++i];
    if (name == "--runs") {
      options.runs = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      options.seconds = std::atoi(value.c_str());
    } else if (name == "--mode") {
      if (value != "unthrottled" && value != "limited" && value != "both") Usage();
      options.unthrottled = value != "limited";
      options.limited = value != "unthrottled";
    } else if (name == "--stream-dir") {
      options.stream_dir = fs::absolute(value).string();
    } else {
      Usage();
    }
  }
  if (options.runs < 1 || options.seconds < 2) Usage();
  return options;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  return strandway::testing::Main(strandway::testing::ParseOptions(argc, argv));
}
