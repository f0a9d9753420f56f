// One large HTTP download by the engine against curl: nginx serves a file on
// the loopback interface, and the engine (resolving a page that points at
// the file, then downloading it) and `curl -o` fetch it in turns into the
// same file system. Prints every run and the ratios engine / curl of the
// median wall time and of the median CPU time (the whole engine process
// while it downloads; curl's own).
//
//   scripts/install-deps.sh bench
//   build/bench/bench/download_bench [runs] [MiB]      (5 runs of 1024 MiB)
//
// No front end is registered while the engine downloads. Needs the engine's
// port free: no other engine may run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

int Main(int runs, int mib) {
  ScratchDir dir;
  const std::string www = dir.path() + "/www";
  const std::string out = dir.path() + "/out";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(out);
  std::printf("Writing %d MiB...\n", mib);
  WriteMedia(www + "/media.bin", mib);
  const int port = FreePort();
  auto nginx =
      std::make_unique<Nginx>(dir.path() + "/nginx", std::vector<NginxSite>{{port, www, ""}});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media.bin";
  const double bytes = static_cast<double>(mib) * (1 << 20);

  EngineDriver engine(dir.path() + "/engine", out);
  // Warm the page cache and both programs once, unmeasured.
  RunCurl(url, out + "/warm.bin");
  std::filesystem::remove(out + "/warm.bin");

  std::vector<double> engine_wall, engine_cpu, curl_wall, curl_cpu;
  for (int i = 0; i < runs; ++i) {
    rpc::MediaItem item = engine.Prepare(PageFormat{url, ".bin", "http"}, i);
    auto time_engine = [&] {
      Run run = engine.Download(item);
      if (std::filesystem::file_size(item.meta.path) != static_cast<uintmax_t>(bytes)) {
        Fail("the engine's file has the wrong size");
      }
      std::filesystem::remove(item.meta.path);
      engine_wall.push_back(run.wall);
      engine_cpu.push_back(run.cpu);
      std::printf("run %d engine: %6.3f s  %7.1f MB/s  cpu %6.3f s\n", i, run.wall,
                  bytes / run.wall / 1e6, run.cpu);
    };
    auto time_curl = [&] {
      Run run = RunCurl(url, out + "/curl.bin");
      std::filesystem::remove(out + "/curl.bin");
      curl_wall.push_back(run.wall);
      curl_cpu.push_back(run.cpu);
      std::printf("run %d curl:   %6.3f s  %7.1f MB/s  cpu %6.3f s\n", i, run.wall,
                  bytes / run.wall / 1e6, run.cpu);
    };
    // Turns alternate, so that neither always follows the other.
    if (i % 2 == 0) {
      time_engine();
      time_curl();
    } else {
      time_curl();
      time_engine();
    }
    std::fflush(stdout);
  }
  nginx.reset();

  const double wall_ratio = Median(engine_wall) / Median(curl_wall);
  const double cpu_ratio = Median(engine_cpu) / Median(curl_cpu);
  std::printf("median engine %.3f s (%.1f MB/s, cpu %.3f s), curl %.3f s (%.1f MB/s, cpu %.3f s)\n",
              Median(engine_wall), bytes / Median(engine_wall) / 1e6, Median(engine_cpu),
              Median(curl_wall), bytes / Median(curl_wall) / 1e6, Median(curl_cpu));
  std::printf("ratio engine/curl: wall %.3f  cpu %.3f\n", wall_ratio, cpu_ratio);
  return 0;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int mib = argc > 2 ? std::atoi(argv[2]) : 1024;
  if (runs < 1 || mib < 1) {
    std::fprintf(stderr, "usage: download_bench [runs] [MiB]\n");
    return 2;
  }
  return strandway::testing::Main(runs, mib);
}
