// The engine process against bare Thrift doing the least of the same job:
//   start-up    from exec until the RPC port accepts, against a bare Thrift
//               server program (this one, run as "--bare-server PORT")
//   reports     report_progress calls a second that reach a registered front
//               end through the engine, against the same calls sent to that
//               front end straight from a buffered Thrift client
//   idle CPU    clock ticks the engine and the bare server use over 30 s with
//               nothing to do (a front end registered with the engine)
//   memory      private resident memory (anonymous RSS) of both, idle
// Prints every run, then one "RATIO name engine peer ratio" line per measure.
//
//   build/bench/bench/engine_bench [runs] [reports] [idle seconds]   (5 20000 30)
//
// Needs the engine's port free: no other engine may run.

#include <signal.h>
#include <sys/wait.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlService.h"
#include "ReportService.h"
#include "ViewService.h"
#include "bench_support.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::server::TThreadedServer;

// Counts the progress reports that reach it; everything else is dropped.
class CountingReports : public rpc::ReportServiceNull {
 public:
  void report_progress(const std::string&, double) override { ++count; }
  std::atomic<long> count{0};
};

// A front end's server as the engine speaks to it (ViewService and
// ReportService, multiplexed, buffered, binary), counting progress reports.
class CountingFrontEnd {
 public:
  explicit CountingFrontEnd(int port) : port_(port), reports_(std::make_shared<CountingReports>()) {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor("ReportService",
                                 std::make_shared<rpc::ReportServiceProcessor>(reports_));
    processor->registerProcessor("ViewService", std::make_shared<rpc::ViewServiceProcessor>(
                                                    std::make_shared<rpc::ViewServiceNull>()));
    server_ = std::make_shared<TThreadedServer>(
        processor, std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", port),
        std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
        std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~CountingFrontEnd() {
    server_->stop();
    serving_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  long count() const { return reports_->count; }
  // Waits until `total` reports have come; false after 60 s.
  bool WaitFor(long total) const {
    const auto start = BenchClock::now();
    while (count() < total) {
      if (SecondsSince(start) > 60) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  int port_;
  std::shared_ptr<CountingReports> reports_;
  std::shared_ptr<TThreadedServer> server_;
  std::thread serving_;
};

int ServeBare(int port) {
  CountingFrontEnd server(port);
  pause();  // until the bench ends it
  return 0;
}

bool Accepts(int port) { return RawConnection(port).connected(); }

// Seconds from now until `port` accepts; fails after 20 s.
double SecondsUntilAccepting(int port) {
  const auto start = BenchClock::now();
  while (!Accepts(port)) {
    if (SecondsSince(start) > 20) Fail("port " + std::to_string(port) + " never accepted");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return SecondsSince(start);
}

// The bare server: this program run with --bare-server.
class BareServer {
 public:
  explicit BareServer(int port) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port_text = std::to_string(port);
      execl("/proc/self/exe", "engine_bench", "--bare-server", port_text.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~BareServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

long ClockTicksOf(pid_t pid) { return std::lround(CpuOf(pid) * sysconf(_SC_CLK_TCK)); }

// "RssAnon" of /proc/<pid>/status, in KiB.
long AnonymousKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

void Register(const std::string& address) {
  RawConnection control(kEnginePort);
  if (!control.Send(
          MessageBytes("ControlService:regist_client", T_ONEWAY, 1, StringArgument(address)))) {
    Fail("cannot register a front end");
  }
}

// `count` progress reports as one connection's bytes.
std::string Reports(long count) {
  std::string bytes;
  for (long i = 0; i < count; ++i) {
    bytes += MessageBytes("ReportService:report_progress", T_ONEWAY, static_cast<int32_t>(i),
                          [i](apache::thrift::protocol::TProtocol& out) {
                            rpc::ReportService_report_progress_args args;
                            args.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
                            args.progress = static_cast<double>(i % 1000) / 1000;
                            args.write(&out);
                          });
  }
  return bytes;
}

// Reports a second that reach `front` when `bytes` are sent to `port`.
double ReportRate(int port, const std::string& bytes, long count, const CountingFrontEnd& front) {
  const long before = front.count();
  RawConnection sender(port);
  const auto start = BenchClock::now();
  if (!sender.Send(bytes)) Fail("cannot send the reports");
  if (!front.WaitFor(before + count)) Fail("not every report arrived");
  return static_cast<double>(count) / SecondsSince(start);
}

void PrintRatio(const char* name, double engine, double peer) {
  std::printf("RATIO %s %.6g %.6g %.3f\n", name, engine, peer, peer > 0 ? engine / peer : 0.0);
}

int Main(int runs, long reports, int idle_seconds) {
  ScratchDir dir;
  // Start-up, in turns.
  std::vector<double> engine_start, bare_start;
  for (int i = 0; i < runs; ++i) {
    {
      const std::string work = dir.path() + "/start" + std::to_string(i);
      std::filesystem::create_directories(work);
      EngineProcess engine(work);
      engine_start.push_back(SecondsUntilAccepting(kEnginePort));
      engine.Signal(SIGTERM);
      engine.WaitForExit();
    }
    {
      const int port = FreePort();
      BareServer bare(port);
      bare_start.push_back(SecondsUntilAccepting(port));
    }
    std::printf("run %d start-up: engine %.4f s  bare %.4f s\n", i, engine_start.back(),
                bare_start.back());
  }

  // Reports and idleness against one engine and one bare server.
  const std::string work = dir.path() + "/engine";
  std::filesystem::create_directories(work);
  EngineProcess engine(work);
  if (!engine.WaitUntilServing()) Fail("the engine does not serve: " + engine.Stderr());
  const int front_port = FreePort();
  CountingFrontEnd front(front_port);
  // The front end's server listens on a task of its own, and the engine takes
  // the registration (a one-way call) on a connection of its own: reports
  // sent before both are done reach nobody. One report at a time until one
  // arrives.
  SecondsUntilAccepting(front_port);
  Register(front.address());
  const auto registering = BenchClock::now();
  while (front.count() == 0) {
    if (SecondsSince(registering) > 30) Fail("the engine never forwarded a report");
    RawConnection sender(kEnginePort);
    if (!sender.Send(Reports(1))) Fail("cannot send a report");
    const auto sent = BenchClock::now();
    while (front.count() == 0 && SecondsSince(sent) < 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const int bare_port = FreePort();
  CountingFrontEnd direct(bare_port);
  const std::string bytes = Reports(reports);
  // The engine connects to the front end at its first push: one warm-up.
  ReportRate(kEnginePort, Reports(10), 10, front);
  std::vector<double> engine_rate, direct_rate;
  for (int i = 0; i < runs; ++i) {
    engine_rate.push_back(ReportRate(kEnginePort, bytes, reports, front));
    direct_rate.push_back(ReportRate(bare_port, bytes, reports, direct));
    std::printf("run %d reports: engine %.0f/s  direct %.0f/s\n", i, engine_rate.back(),
                direct_rate.back());
    std::fflush(stdout);
  }

  BareServer bare(FreePort());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long engine_ticks = ClockTicksOf(engine.pid());
  const long bare_ticks = ClockTicksOf(bare.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long engine_idle = ClockTicksOf(engine.pid()) - engine_ticks;
  const long bare_idle = ClockTicksOf(bare.pid()) - bare_ticks;
  std::printf("idle %d s: engine %ld ticks  bare %ld ticks\n", idle_seconds, engine_idle,
              bare_idle);
  const long engine_kib = AnonymousKiB(engine.pid());
  const long bare_kib = AnonymousKiB(bare.pid());
  std::printf("anonymous RSS: engine %ld KiB  bare %ld KiB\n", engine_kib, bare_kib);

  PrintRatio("start-up-seconds", Median(engine_start), Median(bare_start));
  PrintRatio("reports-per-second", Median(engine_rate), Median(direct_rate));
  PrintRatio("idle-cpu-ticks", static_cast<double>(engine_idle), static_cast<double>(bare_idle));
  PrintRatio("anonymous-rss-kib", static_cast<double>(engine_kib), static_cast<double>(bare_kib));
  engine.Signal(SIGTERM);
  engine.WaitForExit();
  return 0;
}

}  // namespace
}  // namespace strandway::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-server") == 0) {
    return strandway::testing::ServeBare(std::atoi(argv[2]));
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const long reports = argc > 2 ? std::atol(argv[2]) : 20000;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  if (runs < 1 || reports < 1 || idle_seconds < 1) {
    std::fprintf(stderr, "usage: engine_bench [runs] [reports] [idle seconds]\n");
    return 2;
  }
  return strandway::testing::Main(runs, reports, idle_seconds);
}
