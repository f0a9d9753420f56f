// Large HTTP downloads by the engine against curl and aria2: nginx serves a
// file on the loopback interface, and the engine (resolving a page that
// points at the file, then downloading it), `curl -o` and `aria2c -x8 -s8`
// fetch it in turns into the same file system. Two cases: a server at full
// speed, and one that sends each connection at most 20 MB/s
// (`limit_rate 20m`), as many media hosts and CDNs do. Prints every run and,
// per case, the ratios engine / curl and engine / aria2 of the median wall
// time and of the median CPU time (the whole engine process while it
// downloads; the other programs' own).
//
//   scripts/install-deps.sh bench
//   build/bench/bench/download_bench [runs] [MiB] [throttled MiB]
//                                      (5 runs; 1024 MiB; 200 MiB throttled)
//
// No front end is registered while the engine downloads. Needs the engine's
// port free: no other engine may run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/media_http_server.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

// The file nginx serves: `mib` MiB of bytes that do not compress.
void WriteMedia(const std::string& path, int mib) {
  std::string block = TestBytes(1 << 20, 7);
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

Run RunCurl(const std::string& url, const std::string& target) {
  return RunProgram({"curl", "-s", "-f", "-o", target, url});
}

// aria2 as users run it for speed: eight connections, the file split in
// eight; no configuration file, no console output.
Run RunAria2(const std::string& url, const std::string& target) {
  const std::filesystem::path path(target);
  return RunProgram({"aria2c", "--no-conf=true", "-x8", "-s8", "--quiet=true",
                     "--allow-overwrite=true", "--auto-file-renaming=false", "-d",
                     path.parent_path().string(), "-o", path.filename().string(), url});
}

struct Figures {
  std::vector<double> wall, cpu;
};

void Case(EngineDriver& engine, const std::string& name, const std::string& url, int mib, int runs,
          const std::string& out, int& page) {
  const double bytes = static_cast<double>(mib) * (1 << 20);
  std::map<std::string, Figures> figures;
  std::printf("== %s: %d MiB\n", name.c_str(), mib);
  auto record = [&](const std::string& who, int i, const Run& run) {
    figures[who].wall.push_back(run.wall);
    figures[who].cpu.push_back(run.cpu);
    std::printf("%s run %d %-7s %7.3f s  %7.1f MB/s  cpu %6.3f s\n", name.c_str(), i, who.c_str(),
                run.wall, bytes / run.wall / 1e6, run.cpu);
  };
  auto check_size = [&](const std::string& path, const std::string& who) {
    if (std::filesystem::file_size(path) != static_cast<uintmax_t>(bytes)) {
      Fail(who + "'s file has the wrong size");
    }
    std::filesystem::remove(path);
  };
  for (int i = 0; i < runs; ++i) {
    rpc::MediaItem item = engine.Prepare(PageFormat{url, ".bin", "http"}, page++);
    std::vector<std::function<void()>> turns = {
        [&] {
          Run run = engine.Download(item);
          check_size(item.meta.path, "the engine");
          record("engine", i, run);
        },
        [&] {
          Run run = RunCurl(url, out + "/curl.bin");
          check_size(out + "/curl.bin", "curl");
          record("curl", i, run);
        },
        [&] {
          Run run = RunAria2(url, out + "/aria2.bin");
          check_size(out + "/aria2.bin", "aria2");
          record("aria2", i, run);
        },
    };
    // Turns rotate, so that none always follows another.
    std::rotate(turns.begin(), turns.begin() + i % turns.size(), turns.end());
    for (const auto& turn : turns) turn();
    std::fflush(stdout);
  }
  for (const auto& [who, f] : figures) {
    std::printf("%s median %-7s %7.3f s  %7.1f MB/s  cpu %6.3f s\n", name.c_str(), who.c_str(),
                Median(f.wall), bytes / Median(f.wall) / 1e6, Median(f.cpu));
  }
  const Figures& ours = figures["engine"];
  for (const char* peer : {"curl", "aria2"}) {
    const Figures& theirs = figures[peer];
    std::printf("%s ratio engine/%s: wall %.3f  cpu %.3f\n", name.c_str(), peer,
                Median(ours.wall) / Median(theirs.wall), Median(ours.cpu) / Median(theirs.cpu));
    std::printf("RATIO %s-wall-vs-%s %.6g %.6g %.3f\n", name.c_str(), peer, Median(ours.wall),
                Median(theirs.wall), Median(ours.wall) / Median(theirs.wall));
  }
  std::fflush(stdout);
}

int Main(int runs, int mib, int throttled_mib) {
  ScratchDir dir;
  const std::string www = dir.path() + "/www";
  const std::string out = dir.path() + "/out";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(out);
  std::printf("Writing %d MiB and %d MiB...\n", mib, throttled_mib);
  WriteMedia(www + "/media.bin", mib);
  WriteMedia(www + "/throttled.bin", throttled_mib);
  const int port = FreePort();
  const int throttled_port = FreePort();
  auto nginx = std::make_unique<Nginx>(
      dir.path() + "/nginx",
      std::vector<NginxSite>{{port, www, ""}, {throttled_port, www, "limit_rate 20m;"}});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media.bin";
  const std::string throttled_url =
      "http://127.0.0.1:" + std::to_string(throttled_port) + "/throttled.bin";

  EngineDriver engine(dir.path() + "/engine", out);
  // Warm the page cache and the programs once, unmeasured.
  RunCurl(url, out + "/warm.bin");
  RunAria2(throttled_url, out + "/warm.bin");
  std::filesystem::remove(out + "/warm.bin");

  int page = 0;
  Case(engine, "throttled", throttled_url, throttled_mib, runs, out, page);
  Case(engine, "full-speed", url, mib, runs, out, page);
  nginx.reset();
  return 0;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int mib = argc > 2 ? std::atoi(argv[2]) : 1024;
  int throttled_mib = argc > 3 ? std::atoi(argv[3]) : 200;
  if (runs < 1 || mib < 1 || throttled_mib < 1) {
    std::fprintf(stderr, "usage: download_bench [runs] [MiB] [throttled MiB]\n");
    return 2;
  }
  return strandway::testing::Main(runs, mib, throttled_mib);
}
