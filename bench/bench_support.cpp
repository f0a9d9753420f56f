/*
 * Times child programs and drives the engine for the benchmarks. A program is forked, run to its
 * end and measured through wait4, while the engine stays up and is measured as the difference of
 * two readings of /proc. An EngineDriver first prepares an item (add, pause, refresh, wait for the
 * resolved record) and downloads it in a later call, so resolving stays outside the timed span.
 * Requests are one-way Thrift messages on one connection, so results are seen only as records
 * pushed to the front end or as lines in the engine's log.
 */
#include "bench_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ConfigService.h"
#include "DatabaseService.h"
#include "DownloadService.h"
#include "models/base64.h"
#include "support/loopback_listener.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;

template <class Args>
std::string Call(const std::string& name, const Args& args) {
  return MessageBytes(name, T_ONEWAY, 1,
                      [&args](apache::thrift::protocol::TProtocol& out) { args.write(&out); });
}

// Tries a new connection up to 500 times, 10 ms apart, so it gives up after about 5 s.
bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    RawConnection probe(port);
    if (probe.connected()) return true;
    ::usleep(10000);
  }
  return false;
}

// The last `bytes` bytes of a file.
std::string TailOf(const std::string& path, size_t bytes) {
  std::string text = ReadFile(path);
  // The cut goes by bytes and may fall inside a line: of a 5000-byte log, 2000 gives the text from
  // offset 3000 on.
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

void Fail(const std::string& why) {
  // Flushed first so that results already printed come before the error when both streams share a
  // terminal or file.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

double SecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's runs in their order.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // With {4, 1, 3, 2}, sorted to 1 2 3 4, the middle pair at indexes 1 and 2 gives 2.5; with {3,
  // 1, 2} index 1 gives 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int FreePort() {
  // Port 0 lets the kernel pick; the listener is closed again so that the caller's server can bind
  // the number.
  LoopbackListener listener = ListenOnLoopback(1, 0);
  int port = listener.port;
  ::close(listener.fd);
  return port;
}

double CpuOf(pid_t pid) {
  // The command name may itself hold spaces and parentheses, hence the search below for the last
  // ')' before splitting on spaces.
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
  // Index 0 is the line's 3rd field, so the 14th and 15th are at 11 and 12. At 100 ticks a second,
  // 250 and 50 ticks make 3 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

namespace {

// Runs `argv` as RunProgram does; the exit status, or -1 when it ended by a
// signal.
int Execute(const std::vector<std::string>& argv, const std::string& log_file, Run& run) {
  // Pointers into `argv`'s own strings, ended by the null that execvp needs.
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const std::string log = log_file.empty() ? "/dev/null" : log_file;
  // Taken before the fork, so the wall time includes starting the program.
  const auto start = BenchClock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // The child leaves with _exit, which does not flush the stdio buffers copied from the parent;
    // otherwise pending output could appear twice. 126 means that a file did not open, 127 that
    // exec failed.
    if (fd < 0 || in < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execvp(words[0], words.data());
    ::_exit(127);
  }
  if (pid < 0) Fail("cannot start " + argv[0]);
  int status = 0;
  // wait4 fills this for the one child, so programs run earlier do not add to it.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.wall = SecondsSince(start);
  // User 1.7 s and system 0.6 s give 1 + 0 whole seconds plus 1300000 microseconds, 2.3 s.
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Run RunProgram(const std::vector<std::string>& argv, const std::string& log_file) {
  Run run;
  const int status = Execute(argv, log_file, run);
  if (status != 0) {
    std::string why = argv[0] + " failed";
    if (status == 127) why += " (is it installed?)";
    if (!log_file.empty()) why += ":\n" + TailOf(log_file, 2000);
    Fail(why);
  }
  return run;
}

std::optional<Run> TryProgram(const std::vector<std::string>& argv, const std::string& log_file) {
  Run run;
  // A signal counts as failure too (-1), but a failed fork still ends the benchmark inside
  // Execute.
  if (Execute(argv, log_file, run) != 0) return std::nullopt;
  return run;
}

Nginx::Nginx(const std::string& prefix, const std::vector<NginxSite>& sites,
             const std::string& http_directives) {
  std::filesystem::create_directories(prefix + "/logs");
  std::ofstream conf(prefix + "/nginx.conf");
  // When started as root, nginx would otherwise run its workers as an unprivileged user, who may
  // have no access to the served folders.
  conf << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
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
       << http_directives;
  for (const NginxSite& site : sites) {
    conf << "  server {\n    listen 127.0.0.1:" << site.port << ";\n    root " << site.root
         << ";\n    " << site.directives << "\n  }\n";
  }
  conf << "}\n";
  // Closed before the fork so that nginx finds the whole configuration on disk.
  conf.close();
  // With "daemon off" the master stays this very child, so `pid_` is the process the destructor
  // signals and reaps.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-g",
             "daemon off;", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (const NginxSite& site : sites) {
    if (!WaitForPort(site.port)) {
      Fail("nginx does not serve (is it installed? scripts/install-deps.sh bench): " +
           TailOf(prefix + "/logs/error.log", 2000));
    }
  }
}

// SIGQUIT asks nginx to finish open requests before it exits; waitpid then holds until it has.
Nginx::~Nginx() {
  ::kill(pid_, SIGQUIT);
  ::waitpid(pid_, nullptr, 0);
}

EngineDriver::EngineDriver(const std::string& dir, const std::string& movies,
                           const std::vector<std::string>& plugins, const std::string& resolver)
    : dir_(dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/work");
  fs::create_directories(movies);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // engine starts. `movies` goes in unescaped and must hold nothing that JSON would escape.
  std::ofstream(dir + "/work/strandway_config.json")
      << R"({"movie_path": ")" << movies << R"(", "max_downloads": 3})";
  const std::string engine = InstallEngineWithResolver(dir + "/bin", resolver);
  // The engine loads its plug-ins from its own folder.
  for (const std::string& plugin : plugins) {
    fs::copy_file(plugin, dir + "/bin/" + fs::path(plugin).filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  engine_ = std::make_unique<EngineProcess>(dir + "/work", engine);
  if (!engine_->WaitUntilServing()) Fail("the engine does not serve: " + engine_->Stderr());
  connection_ = std::make_unique<RawConnection>(kEnginePort);
}

// Members go in reverse order of declaration: the connection, then the engine, then the front end
// it pushes to.
EngineDriver::~EngineDriver() = default;

rpc::MediaItem EngineDriver::Prepare(const PageFormat& format, int n) {
  // `n` sets the file name and with it the page address, so it must differ between calls on one
  // driver.
  const std::string page_file = dir_ + "/page" + std::to_string(n) + ".json";
  std::ofstream(page_file) << R"({"uuid": "u", "title": ")"
                           << EncodeBase64("run" + std::to_string(n))
                           << R"(", "page": "https://video.example/", "protocol": ")"
                           << format.protocol << R"(", "url": ")" << format.url
                           << R"(", "formats": [], "best-format": {"extension": ")"
                           << format.extension << R"(", "length": "0", "url": ")" << format.url
                           << R"(", "protocol": ")" << format.protocol << R"("}})";
  return PreparePage("http://resolver.test/print?" + page_file);
}

rpc::MediaItem EngineDriver::PreparePage(const std::string& page, double* resolve_seconds) {
  // Registered before the add, so that the records pushed for it have somewhere to arrive.
  Send(MessageBytes("ControlService:regist_client", T_ONEWAY, 1, StringArgument(front_.address())));
  rpc::DatabaseService_add_media_by_url_args add;
  add.url = page;
  Send(Call("DatabaseService:add_media_by_url", add));
  // The uuid is not known yet, so the new record is recognised by its page address; the later
  // calls need the uuid it brings.
  rpc::MediaItem bare =
      WaitForItem([&](const rpc::MediaItem& item) { return item.meta.page == add.url; });
  // Held back until the timed start.
  rpc::DownloadService_pause_tasks_args pause;
  pause.uuids = {bare.meta.uuid};
  Send(Call("DownloadService:pause_tasks", pause));
  rpc::DatabaseService_refresh_medias_args refresh;
  refresh.uuids = {bare.meta.uuid};
  const auto refreshed = BenchClock::now();
  Send(Call("DatabaseService:refresh_medias", refresh));
  // Chunks mark the record as resolved; pushes for the same uuid without them are passed over.
  rpc::MediaItem resolved = WaitForItem([&](const rpc::MediaItem& item) {
    return item.meta.uuid == bare.meta.uuid && !item.chunks.empty();
  });
  if (resolve_seconds) *resolve_seconds = SecondsSince(refreshed);
  // Leaves no front end of this driver registered while the download is timed; the next call
  // registers it again.
  Send(MessageBytes("ControlService:unregist_client", T_ONEWAY, 1,
                    StringArgument(front_.address())));
  return resolved;
}

Run EngineDriver::Download(const rpc::MediaItem& item, const std::function<void()>& on_poll) {
  // The end is recognised by the engine's log text, so these strings must match its wording
  // exactly. The uuid keeps other items' lines apart.
  const std::string done = "Status reported " + item.meta.uuid + " FINISHED";
  const std::string failed = "Status reported " + item.meta.uuid + " ERRORS";
  const double cpu_before = CpuOf(pid());
  const auto start = BenchClock::now();
  rpc::DownloadService_add_tasks_args add;
  add.uuids = {item.meta.uuid};
  Send(Call("DownloadService:add_tasks", add));
  for (;;) {
    if (on_poll) on_poll();
    // Each look consumes the lines it returns, so both outcomes are searched in the same text.
    const std::string lines = FreshLog();
    if (lines.find(done) != std::string::npos) break;
    if (lines.find(failed) != std::string::npos) {
      Fail("the engine's download failed: " + engine_->Stderr());
    }
    if (SecondsSince(start) > 1800) Fail("the download does not finish: " + engine_->Stderr());
    ::usleep(2000);
  }
  Run run;
  // Read before the CPU time, so that reading /proc is not counted. The 2 ms sleep between looks
  // bounds how finely the end is seen.
  run.wall = SecondsSince(start);
  run.cpu = CpuOf(pid()) - cpu_before;
  return run;
}

void EngineDriver::Send(const std::string& bytes) {
  if (!connection_->Send(bytes)) Fail("the engine closed the connection");
}

// Waits up to 30 s for a pushed record that `match` accepts, and ends the benchmark otherwise.
rpc::MediaItem EngineDriver::WaitForItem(const std::function<bool(const rpc::MediaItem&)>& match) {
  std::optional<rpc::MediaItem> found = WaitForPushedItem(front_, match, std::chrono::seconds(30));
  if (!found) Fail("no record pushed: " + engine_->Stderr());
  return *found;
}

std::string EngineDriver::FreshLog() {
  std::ifstream err(dir_ + "/work/engine.stderr", std::ios::binary);
  err.seekg(static_cast<std::streamoff>(log_read_));
  std::string fresh((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // A line may be cut at the end: it is read whole at the next look.
  size_t last_line = fresh.rfind('\n');
  if (last_line == std::string::npos) return "";
  // Moves past whole lines only. From offset 100, "done\npar" returns "done\n" and moves to 105,
  // so "par" is read again with its remainder; without a newline the offset stays.
  log_read_ += last_line + 1;
  return fresh.substr(0, last_line + 1);
}

}  // namespace strandway::testing
