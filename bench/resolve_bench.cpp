// Page resolution through the engine against running the same resolver
// directly: N pages are added over RPC and refreshed, and the bench waits
// until a front end has been sent every resolved item; the peer runs the
// resolver N times from a shell loop. Measured twice: once as one refresh
// batch (the engine resolves one page after another, like the loop), once as
// N single-page batches (the engine resolves them side by side). Prints
// seconds and the ratio engine / shell.
//
// Then the default resolver on a web page (an HTML5 video on a page that
// nginx serves) against yt-dlp run directly on the same page, in turns:
// medians and their ratio (the resolver's own share is its probe of the
// address).
//
//   build/bench/bench/resolve_bench [pages] [page runs]
//
// Needs the engine's port free: no other engine may run.

#include <thrift/protocol/TProtocol.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DatabaseService.h"
#include "bench_support.h"
#include "models/base64.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Args>
std::string DatabaseCall(const std::string& method, const Args& args) {
  return MessageBytes("DatabaseService:" + method, T_ONEWAY, 1,
                      [&args](apache::thrift::protocol::TProtocol& out) { args.write(&out); });
}

// The uuids of the items pushed so far: bare ones, or resolved ones.
std::set<std::string> Pushed(const FrontEndEvents& events, bool resolved) {
  std::set<std::string> uuids;
  for (const FrontEndEvent& call : events) {
    for (const rpc::MediaItem& item : call.items) {
      if (item.chunks.empty() != resolved) uuids.insert(item.meta.uuid);
    }
  }
  return uuids;
}

// Seconds the engine takes to resolve `pages` pages, in one batch or in one
// batch per page; a negative value when it does not finish.
double ThroughEngine(const std::string& page, int pages, bool one_batch) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() + "/bin");
  std::ofstream(dir.path() + "/strandway_config.json")
      << R"({"movie_path": ")" << dir.path() << R"(/movies", "max_downloads": 3})";
  EngineProcess engine(dir.path(), InstallEngineWithResolver(dir.path() + "/bin"));
  RecordingFrontEnd front;
  if (!engine.WaitUntilServing() || !front.listening()) return -1;
  RawConnection connection(kEnginePort);
  connection.Send(
      MessageBytes("ControlService:regist_client", T_ONEWAY, 1, StringArgument(front.address())));
  connection.Send(MessageBytes("ConfigService:query_config", T_ONEWAY, 1));
  if (!front.WaitForCalls("media_config_info", 1)) return -1;

  rpc::DatabaseService_add_media_by_url_args add;
  add.url = page;
  for (int i = 0; i < pages; ++i) connection.Send(DatabaseCall("add_media_by_url", add));
  std::set<std::string> bare;
  front.WaitFor([&](const FrontEndEvents& events) {
    bare = Pushed(events, false);
    return bare.size() >= static_cast<size_t>(pages);
  });
  if (bare.size() < static_cast<size_t>(pages)) return -1;

  Clock::time_point start = Clock::now();
  rpc::DatabaseService_refresh_medias_args refresh;
  if (one_batch) {
    refresh.uuids.assign(bare.begin(), bare.end());
    connection.Send(DatabaseCall("refresh_medias", refresh));
  } else {
    for (const std::string& uuid : bare) {
      refresh.uuids = {uuid};
      connection.Send(DatabaseCall("refresh_medias", refresh));
    }
  }
  bool done = front.WaitFor(
      [&](const FrontEndEvents& events) { return Pushed(events, true).size() >= bare.size(); },
      std::chrono::minutes(10));
  return done ? Seconds(start) : -1;
}

double ThroughShell(const std::string& resolver, const std::string& page, int pages) {
  std::string loop = "for i in $(seq " + std::to_string(pages) + "); do '" + resolver + "' '" +
                     page + "' >/dev/null 2>&1 </dev/null; done";
  Clock::time_point start = Clock::now();
  int status = std::system(loop.c_str());  // runs `loop` with sh -c
  return status == 0 ? Seconds(start) : -1;
}

// Seconds of each of `runs` runs of the default resolver and of yt-dlp on a
// web page, in turns; the medians' ratio printed.
bool PageAgainstYtDlp(int runs) {
  ScratchDir dir;
  const std::string site = dir.path() + "/site";
  std::filesystem::create_directories(site);
  std::ofstream(site + "/clip.mp4") << std::string(1 << 20, 'v');
  std::ofstream(site + "/watch.html") << "<html><head><title>Bench page</title></head><body>"
                                         "<video controls src=\"clip.mp4\"></video></body></html>";
  const int port = FreePort();
  Nginx nginx(dir.path() + "/nginx", {{port, site, ""}},
              "  types { text/html html; video/mp4 mp4; }\n");
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/watch.html";
  std::vector<double> resolver;
  std::vector<double> ytdlp;
  for (int i = 0; i < runs; ++i) {
    resolver.push_back(testing::RunProgram({STRANDWAY_RESOLVER_PATH, page}).wall);
    ytdlp.push_back(
        testing::RunProgram({"yt-dlp", "--dump-single-json", "--flat-playlist", "--no-warnings",
                             "--no-progress", "--socket-timeout", "20", "--", page})
            .wall);
  }
  const double ours = Median(resolver);
  const double peer = Median(ytdlp);
  std::printf("web page, %d runs each (medians):\n", runs);
  std::printf("yt-dlp directly:      %8.3f s\n", peer);
  std::printf("default resolver:     %8.3f s  ratio %.3f\n", ours, ours / peer);
  std::printf("RATIO web-page-resolution-seconds %.6g %.6g %.3f\n", ours, peer, ours / peer);
  return ours > 0 && peer > 0;
}

int EngineAgainstShell(int pages) {
  ScratchDir dir;
  const std::string json = dir.path() + "/page.json";
  std::ofstream(json) << R"({"uuid": "u", "title": ")" << EncodeBase64("Clip")
                      << R"(", "page": "https://video.example/1", "formats": [],)"
                      << R"( "best-format": {"extension": ".mp4", "url": "https://cdn.example/1",)"
                      << R"( "length": "1000"}})";
  const std::string page = "http://resolver.test/print?" + json;
  InstallEngineWithResolver(dir.path());
  const std::string resolver = dir.path() + "/Strandway_you";

  double shell = ThroughShell(resolver, page, pages);
  double batch = ThroughEngine(page, pages, true);
  double parallel = ThroughEngine(page, pages, false);
  std::printf("pages: %d\n", pages);
  std::printf("shell loop:           %8.3f s\n", shell);
  std::printf("engine, one batch:    %8.3f s  ratio %.2f\n", batch, batch / shell);
  std::printf("engine, page batches: %8.3f s  ratio %.2f\n", parallel, parallel / shell);
  std::printf("RATIO resolution-seconds %.6g %.6g %.3f\n", batch, shell, batch / shell);
  return shell > 0 && batch > 0 && parallel > 0 ? 0 : 1;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 200;
  int page_runs = argc > 2 ? std::atoi(argv[2]) : 11;
  int status = strandway::testing::EngineAgainstShell(pages > 0 ? pages : 200);
  if (!strandway::testing::PageAgainstYtDlp(page_runs > 0 ? page_runs : 11)) status = 1;
  return status;
}
