// The memory the engine takes to convert one large page description, as a
// resolver prints it for a page with thousands of formats (or a playlist
// with thousands of entries): the resident size before, at the peak of the
// conversion (with an "Mp3" item's second look at the formats), and once
// the result is gone. Prints MiB and the peak's ratio to the text's size.
//
//   build/bench/bench/resolver_output_bench [MiB] [formats|entries]
//
// Each run measures one conversion: the peak is the process's own.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/media_database.h"
#include "models/resolver_output.h"
#include "operations/media_intake.h"

namespace strandway {
namespace {

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double PeakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;  // kilobytes on Linux
}

// A description of about `bytes` bytes, built as text so that building it
// leaves no peak of its own.
std::string Description(size_t bytes, bool entries) {
  std::string text;
  text.reserve(bytes + 4096);
  text +=
      R"({"uuid": "4c1d1f2e-7d56-4bb4-9a38-2f1b6c0e5a11", "title": "TGFyZ2UgcGFnZQ==",)"
      R"( "page": "https://media.example/watch?v=large", "thumbnail": "https://i.example/t.jpg",)";
  if (entries) {
    text += R"( "entries": [)";
    for (int i = 0; text.size() < bytes; ++i) {
      if (i > 0) text += ',';
      text += R"({"page": "https://media.example/watch?v=)" + std::to_string(i) +
              R"(", "title": "Entry number )" + std::to_string(i) + R"(", "duration": 312})";
    }
    text += "]}";
    return text;
  }
  text += R"( "best-format": {"extension": ".mp4", "url": "https://cdn.example/best.mp4",)"
          R"( "length": "123456789", "http_headers": {"User-Agent": "Mozilla/5.0"}},)"
          R"( "formats": [)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"extension": ")" + std::string(i % 7 == 6 ? ".m4a" : ".mp4") +
            R"(", "url": "https://cdn.example/v/)" + n +
            R"(.mp4?expires=1765000000&signature=0123456789abcdef0123456789abcdef",)"
            R"( "length": ")" +
            n + R"(", "protocol": "https", "format_id": ")" + n +
            R"(", "width": 1920, "height": 1080, "fps": 30, "tbr": 4500.5,)"
            R"j( "http_headers": {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64)",)j"
            R"( "Accept": "text/html,application/xhtml+xml", "Accept-Language": "en-us,en;q=0.5",)"
            R"( "Sec-Fetch-Mode": "navigate"}})";
  }
  text += "]}";
  return text;
}

int Run(size_t mib, bool entries) {
  // Paths are proposed from the library: an empty one in a folder of the
  // run's own.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("resolver-output-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  if (!GetMediaDatabase().Open().ok()) return 1;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  std::string text = Description(mib << 20, entries);
  const double before = ResidentMiB();
  size_t items = 0;
  {
    ConvertedMedia converted = YouToMedia(text);
    if (!converted.status.ok() || !converted.media) {
      std::fprintf(stderr, "no media: %s\n", converted.status.message().c_str());
      return 1;
    }
    items = converted.items.size();
    if (auto* item = std::get_if<rpc::MediaItem>(&*converted.media)) {
      item->settings.output_format = "Mp3";
      fixBySettings(*item, converted.text);
    }
  }
  const double after = ResidentMiB();
  const double peak = PeakMiB();
  const double text_mib = static_cast<double>(text.size()) / (1 << 20);
  std::fprintf(stderr,
               "%s: text %.1f MiB, %zu items; resident before %.1f MiB, peak %.1f MiB, "
               "after %.1f MiB\n",
               entries ? "entries" : "formats", text_mib, items, before, peak, after);
  std::fprintf(stderr, "RATIO peak-over-text %.1f\n", (peak - before) / text_mib);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace strandway

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const bool entries = argc > 2 && std::string(argv[2]) == "entries";
  return strandway::Run(mib, entries);
}
