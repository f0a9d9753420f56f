// A page whose best forms are a video-only and an audio-only file, downloaded
// and merged by the engine against `yt-dlp -f bv+ba` (which downloads both and
// merges them with ffmpeg). nginx serves, on the loopback interface, an
// H.264 video-only MP4 and an AAC audio-only M4A made here with ffmpeg, a
// DASH manifest naming each as one representation with only its BaseURL,
// and an HTML5 page with that manifest as its video's source: yt-dlp reads
// such a page as two plain HTTP forms, one without audio and one without
// video. The engine resolves the page with its default resolver (which runs
// yt-dlp) and downloads the pair; yt-dlp is given the same page. Both
// results are checked with ffprobe (one video stream, one audio stream, the
// source's duration). Prints every run, the medians and the ratio engine /
// yt-dlp of the median wall time (the engine's: its resolution of the page,
// timed from the refresh to the resolved record, and its download from the
// start to FINISHED; yt-dlp's whole run, which resolves the page first), and
// where the engine's time went: resolution, downloads, merge.
//
//   scripts/install-deps.sh bench
//   build/bench/bench/merge_bench [runs] [MiB]     (5 runs; 1024 MiB)
//
// Needs the engine's port free: no other engine may run.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/media_probe.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kClipSeconds = 10;

// Seconds of media the site holds.
struct Site {
  double seconds = 0;
  uintmax_t bytes = 0;
};

// Writes into `www` a video-only MP4 of about `mib` MiB (a noisy test
// picture at a high bit rate, encoded once for a few seconds and repeated by
// stream copy), an audio-only M4A as long, the manifest and the page.
Site MakeSite(const std::string& www, const std::string& scratch, int mib) {
  const std::string clip = scratch + "/clip.mp4";
  // 720p at 60 Mbit/s: 75 MB per ten seconds. Small sizes get a shorter
  // clip, so that a smoke run stays short.
  const int clip_seconds = mib < 75 ? std::max(1, mib * kClipSeconds / 75) : kClipSeconds;
  RunProgram({"ffmpeg",   "-v",
              "error",    "-y",
              "-f",       "lavfi",
              "-i",       "testsrc2=size=1280x720:rate=30,noise=alls=40:allf=t",
              "-t",       std::to_string(clip_seconds),
              "-c:v",     "libx264",
              "-preset",  "ultrafast",
              "-b:v",     "60M",
              "-maxrate", "60M",
              "-bufsize", "60M",
              "-pix_fmt", "yuv420p",
              "-an",      clip},
             scratch + "/clip.log");
  const double clip_mib = static_cast<double>(fs::file_size(clip)) / (1 << 20);
  const int loops = std::max(1, static_cast<int>(std::lround(mib / clip_mib)));
  RunProgram({"ffmpeg", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i", clip,
              "-c", "copy", "-movflags", "+faststart", www + "/video.mp4"},
             scratch + "/loop.log");
  fs::remove(clip);
  Site site;
  site.seconds = loops * clip_seconds;
  RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000", "-t", std::to_string(site.seconds), "-ac",
              "2", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", www + "/audio.m4a"},
             scratch + "/audio.log");
  site.bytes = fs::file_size(www + "/video.mp4") + fs::file_size(www + "/audio.m4a");
  const long seconds = std::lround(site.seconds);
  std::ofstream(www + "/media.mpd")
      << R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT)"
      << seconds
      << R"(S" minBufferTime="PT2S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
  <Period>
    <AdaptationSet mimeType="video/mp4" contentType="video">
      <Representation id="video" codecs="avc1.64001f" width="1280" height="720" bandwidth="60000000">
        <BaseURL>video.mp4</BaseURL>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4" contentType="audio" lang="en">
      <Representation id="audio" codecs="mp4a.40.2" audioSamplingRate="48000" bandwidth="128000">
        <BaseURL>audio.m4a</BaseURL>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)";
  std::ofstream(www + "/watch.html")
      << "<html><head><title>Merge bench</title></head><body><video controls>"
         "<source src=\"media.mpd\" type=\"application/dash+xml\"></video></body></html>";
  return site;
}

// Fails the benchmark unless the default resolver describes `page` as a
// video-only best format with an audio-only one beside it.
void CheckDescription(const std::string& page, const std::string& scratch) {
  const std::string out = scratch + "/description.json";
  RunProgram({STRANDWAY_RESOLVER_PATH, page}, out);
  nlohmann::json description = nlohmann::json::parse(ReadFile(out), nullptr, false);
  auto text = [](const nlohmann::json& format, const char* key) {
    return format.is_object() && format.contains(key) && format[key].is_string()
               ? format[key].get<std::string>()
               : std::string();
  };
  const nlohmann::json none;
  const nlohmann::json& best = description.is_object() && description.contains("best-format")
                                   ? description["best-format"]
                                   : none;
  const nlohmann::json& audio = description.is_object() && description.contains("audio-format")
                                    ? description["audio-format"]
                                    : none;
  if (text(best, "acodec") != "none" || text(audio, "vcodec") != "none" ||
      text(best, "url").find("/video.mp4") == std::string::npos ||
      text(audio, "url").find("/audio.m4a") == std::string::npos) {
    Fail("the resolver does not describe the page as a video and an audio file:\n" + ReadFile(out));
  }
}

// Fails the benchmark unless `path` holds one video and one audio stream as
// long as the source.
void CheckResult(const std::string& path, const std::string& who, const Site& site,
                 const std::string& scratch) {
  std::string error;
  std::optional<MediaProbe> probe = ProbeMedia(path, scratch, &error);
  if (!probe) Fail(who + "'s file does not read: " + error);
  std::vector<std::string> types = probe->stream_types;
  std::sort(types.begin(), types.end());
  if (types != std::vector<std::string>{"audio", "video"}) {
    Fail(who + "'s file does not hold one video and one audio stream");
  }
  if (std::abs(probe->duration - site.seconds) > 0.5) {
    Fail(who + "'s file lasts " + std::to_string(probe->duration) + " s, not " +
         std::to_string(site.seconds));
  }
}

Run RunYtDlp(const std::string& page, const std::string& out, const std::string& log) {
  return RunProgram({"yt-dlp", "-f", "bv+ba", "--no-progress", "--no-warnings", "--no-cache-dir",
                     "-o", out + "/ytdlp.%(ext)s", "--", page},
                    log);
}

int Main(int runs, int mib) {
  ScratchDir dir;
  const std::string www = dir.path() + "/www";
  const std::string out = dir.path() + "/out";
  const std::string scratch = dir.path() + "/scratch";
  for (const std::string& folder : {www, out, scratch}) fs::create_directories(folder);
  std::printf("Making about %d MiB of video and its audio...\n", mib);
  std::fflush(stdout);
  const Site site = MakeSite(www, scratch, mib);
  std::printf("%.0f s of media, %.1f MiB\n", site.seconds,
              static_cast<double>(site.bytes) / (1 << 20));
  const int port = FreePort();
  auto nginx = std::make_unique<Nginx>(
      dir.path() + "/nginx", std::vector<NginxSite>{{port, www, ""}},
      "  types { text/html html; video/mp4 mp4; audio/mp4 m4a; application/dash+xml mpd; }\n");
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/watch.html";
  CheckDescription(page, scratch);

  EngineDriver engine(dir.path() + "/engine", out, {}, STRANDWAY_RESOLVER_PATH);
  // Warm the page cache and the programs once, unmeasured.
  RunYtDlp(page + "?warm", out, scratch + "/ytdlp.log");
  fs::remove(out + "/ytdlp.mp4");

  std::map<std::string, std::vector<double>> wall, cpu;
  std::vector<double> resolutions, downloading, merging;
  const double bytes = static_cast<double>(site.bytes);
  auto record = [&](const std::string& who, int i, const Run& run) {
    wall[who].push_back(run.wall);
    cpu[who].push_back(run.cpu);
    std::printf("run %d %-7s %7.3f s  %7.1f MB/s  cpu %6.3f s\n", i, who.c_str(), run.wall,
                bytes / run.wall / 1e6, run.cpu);
  };
  for (int i = 0; i < runs; ++i) {
    const std::string run_page = page + "?run=" + std::to_string(i);
    double resolving = 0;
    rpc::MediaItem item = engine.PreparePage(run_page, &resolving);
    std::vector<std::function<void()>> turns = {
        [&] {
          // The merge's output appearing marks the end of both downloads.
          const std::string merge_out = item.meta.path + ".out.part";
          const auto start = BenchClock::now();
          double merge_began = -1;
          Run run = engine.Download(item, [&] {
            if (merge_began < 0 && fs::exists(merge_out)) merge_began = SecondsSince(start);
          });
          resolutions.push_back(resolving);
          if (merge_began >= 0) {
            downloading.push_back(merge_began);
            merging.push_back(run.wall - merge_began);
          }
          // yt-dlp's run resolves the page too.
          run.wall += resolving;
          CheckResult(item.meta.path, "the engine", site, scratch);
          fs::remove(item.meta.path);
          record("engine", i, run);
        },
        [&] {
          Run run = RunYtDlp(run_page, out, scratch + "/ytdlp.log");
          CheckResult(out + "/ytdlp.mp4", "yt-dlp", site, scratch);
          fs::remove(out + "/ytdlp.mp4");
          record("yt-dlp", i, run);
        },
    };
    // Turns alternate, so that neither always follows the other.
    std::rotate(turns.begin(), turns.begin() + i % turns.size(), turns.end());
    for (const auto& turn : turns) turn();
    std::fflush(stdout);
  }
  for (const auto& [who, seconds] : wall) {
    std::printf("median %-7s %7.3f s  %7.1f MB/s  cpu %6.3f s\n", who.c_str(), Median(seconds),
                bytes / Median(seconds) / 1e6, Median(cpu[who]));
  }
  if (!merging.empty()) {
    std::printf("engine: resolution %.3f s, downloads %.3f s, merge %.3f s (medians)\n",
                Median(resolutions), Median(downloading), Median(merging));
  }
  const double ours = Median(wall["engine"]);
  const double peer = Median(wall["yt-dlp"]);
  std::printf("ratio engine/yt-dlp: wall %.3f  cpu %.3f\n", ours / peer,
              Median(cpu["engine"]) / Median(cpu["yt-dlp"]));
  std::printf("RATIO merge-wall-vs-ytdlp %.6g %.6g %.3f\n", ours, peer, ours / peer);
  std::fflush(stdout);
  nginx.reset();
  return 0;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int mib = argc > 2 ? std::atoi(argv[2]) : 1024;
  if (runs < 1 || mib < 1) {
    std::fprintf(stderr, "usage: merge_bench [runs] [MiB]\n");
    return 2;
  }
  return strandway::testing::Main(runs, mib);
}
