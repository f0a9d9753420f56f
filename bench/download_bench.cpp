// One large HTTP download by the engine against curl: nginx serves a file on
// the loopback interface, and the engine (resolving a page that points at
// the file, then downloading it) and `curl -o` fetch it in turns into the
// same file system. Prints every run and the ratios engine / curl of the
// median wall time and of the median CPU time (the whole engine process
// while it downloads; curl's own).
//
//   scripts/install-deps.sh bench
//   build/release/bench/download_bench [runs] [MiB]      (5 runs of 1024 MiB)
//
// No front end is registered while the engine downloads. Needs the engine's
// port free: no other engine may run.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigService.h"
#include "DatabaseService.h"
#include "DownloadService.h"
#include "models/base64.h"
#include "support/engine_process.h"
#include "support/loopback_listener.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using Clock = std::chrono::steady_clock;
using apache::thrift::protocol::T_ONEWAY;

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user and system
};

template <class Args>
std::string Call(const std::string& name, const Args& args) {
  return MessageBytes(name, T_ONEWAY, 1,
                      [&args](apache::thrift::protocol::TProtocol& out) { args.write(&out); });
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "download_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file nginx serves: `mib` MiB of bytes that do not compress.
void WriteMedia(const std::string& path, int mib) {
  std::string block(1 << 20, '\0');
  uint32_t state = 7;
  for (char& byte : block) {
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 16);
  }
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

int FreePort() {
  LoopbackListener listener = ListenOnLoopback(1, 0);
  int port = listener.port;
  ::close(listener.fd);
  return port;
}

// nginx on 127.0.0.1:`port` serving `root`, with every file of its own
// under `prefix`.
pid_t StartNginx(const std::string& prefix, const std::string& root, int port) {
  std::filesystem::create_directories(prefix + "/logs");
  std::ofstream(prefix + "/nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
      << "pid " << prefix << "/nginx.pid;\n"
      << "error_log " << prefix << "/logs/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << prefix << "/tmp;\n"
      << "  proxy_temp_path " << prefix << "/tmp;\n"
      << "  fastcgi_temp_path " << prefix << "/tmp;\n"
      << "  uwsgi_temp_path " << prefix << "/tmp;\n"
      << "  scgi_temp_path " << prefix << "/tmp;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n  }\n}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-g",
             "daemon off;", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    RawConnection probe(port);
    if (probe.connected()) return true;
    ::usleep(10000);
  }
  return false;
}

Run RunCurl(const std::string& url, const std::string& target) {
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-f", "-o", target.c_str(), url.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.wall = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("curl failed");
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

// User and system seconds the process `pid` has used.
double CpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the line.
  std::string rest = text.substr(text.rfind(')') + 2);
  std::vector<std::string> fields;
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find(' ', at);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// The engine, its front end for set-up, and the calls of one download.
class EngineDriver {
 public:
  EngineDriver(const std::string& dir, const std::string& movies) : dir_(dir), movies_(movies) {
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/work");
    std::ofstream(dir + "/work/strandway_config.json")
        << R"({"movie_path": ")" << movies << R"(", "max_downloads": 3})";
    engine_ =
        std::make_unique<EngineProcess>(dir + "/work", InstallEngineWithResolver(dir + "/bin"));
    if (!engine_->WaitUntilServing()) Fail("the engine does not serve: " + engine_->Stderr());
    connection_ = std::make_unique<RawConnection>(kEnginePort);
  }

  pid_t pid() const { return engine_->pid(); }

  // Adds and resolves a page pointing at `url`, kept from downloading;
  // returns the item.
  rpc::MediaItem Prepare(const std::string& url, int n) {
    Send(MessageBytes("ControlService:regist_client", T_ONEWAY, 1,
                      StringArgument(front_.address())));
    const std::string page_file = dir_ + "/page" + std::to_string(n) + ".json";
    std::ofstream(page_file) << R"({"uuid": "u", "title": ")"
                             << EncodeBase64("run" + std::to_string(n))
                             << R"(", "page": "https://video.example/", "formats": [],
        "best-format": {"extension": ".bin", "length": "0", "url": ")"
                             << url << R"("}})";
    rpc::DatabaseService_add_media_by_url_args add;
    add.url = "http://resolver.test/print?" + page_file;
    Send(Call("DatabaseService:add_media_by_url", add));
    rpc::MediaItem bare =
        WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == add.url; });
    // Held back until the timed start.
    rpc::DownloadService_pause_tasks_args pause;
    pause.uuids = {bare.meta.uuid};
    Send(Call("DownloadService:pause_tasks", pause));
    rpc::DatabaseService_refresh_medias_args refresh;
    refresh.uuids = {bare.meta.uuid};
    Send(Call("DatabaseService:refresh_medias", refresh));
    rpc::MediaItem resolved = WaitForItem([&](const rpc::MediaItem& item) {
      return item.meta.uuid == bare.meta.uuid && !item.chunks.empty();
    });
    Send(MessageBytes("ControlService:unregist_client", T_ONEWAY, 1,
                      StringArgument(front_.address())));
    return resolved;
  }

  // Starts the download of `item` and waits until the engine has recorded
  // it as finished.
  Run Download(const rpc::MediaItem& item) {
    const std::string done = "Status reported " + item.meta.uuid + " FINISHED";
    const double cpu_before = CpuOf(pid());
    const auto start = Clock::now();
    rpc::DownloadService_add_tasks_args add;
    add.uuids = {item.meta.uuid};
    Send(Call("DownloadService:add_tasks", add));
    while (!LogHas(done)) {
      if (Seconds(start) > 600) Fail("the download does not finish: " + engine_->Stderr());
      ::usleep(2000);
    }
    Run run;
    run.wall = Seconds(start);
    run.cpu = CpuOf(pid()) - cpu_before;
    return run;
  }

 private:
  void Send(const std::string& bytes) {
    if (!connection_->Send(bytes)) Fail("the engine closed the connection");
  }

  rpc::MediaItem WaitForItem(const std::function<bool(const rpc::MediaItem&)>& match) {
    std::optional<rpc::MediaItem> found;
    front_.WaitFor(
        [&](const FrontEndEvents& events) {
          for (const rpc::MediaItem& item : ItemsIn(events)) {
            if (match(item)) found = item;
          }
          return found.has_value();
        },
        std::chrono::seconds(30));
    if (!found) Fail("no record pushed: " + engine_->Stderr());
    return *found;
  }

  // Reads only what the engine logged since the last look.
  bool LogHas(const std::string& text) {
    std::ifstream err(dir_ + "/work/engine.stderr", std::ios::binary);
    err.seekg(static_cast<std::streamoff>(log_read_));
    std::string fresh((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    // A line may be cut at the end: keep its start for the next look.
    size_t last_line = fresh.rfind('\n');
    if (last_line == std::string::npos) return false;
    std::string lines = log_tail_ + fresh.substr(0, last_line + 1);
    log_read_ += last_line + 1;
    log_tail_.clear();
    return lines.find(text) != std::string::npos;
  }

  const std::string dir_;
  const std::string movies_;
  RecordingFrontEnd front_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<RawConnection> connection_;
  size_t log_read_ = 0;
  std::string log_tail_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
  pid_t nginx = StartNginx(dir.path() + "/nginx", www, port);
  if (!WaitForPort(port))
    Fail("nginx does not serve (is it installed? scripts/install-deps.sh bench)");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media.bin";
  const double bytes = static_cast<double>(mib) * (1 << 20);

  EngineDriver engine(dir.path() + "/engine", out);
  // Warm the page cache and both programs once, unmeasured.
  RunCurl(url, out + "/warm.bin");
  std::filesystem::remove(out + "/warm.bin");

  std::vector<double> engine_wall, engine_cpu, curl_wall, curl_cpu;
  for (int i = 0; i < runs; ++i) {
    rpc::MediaItem item = engine.Prepare(url, i);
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
  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);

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
