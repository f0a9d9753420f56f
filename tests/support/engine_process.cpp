/*
 * Starts the engine as a child process and watches it by polling: its port for readiness, its log
 * files for text, and `waitpid` for its end. WaitForExit is the one place that collects the child,
 * and it keeps the status in `exit_status_`. Running and the destructor go through it, so they
 * agree on whether the process has ended. InstallEngineWithResolver prepares the folder that an
 * engine copy is started from.
 */
#include "support/engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace strandway::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A completed connect is the whole test; the connection is closed with nothing sent.
bool PortAcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A missing file gives an empty string, so the text waits can begin before the child has created
// its logs.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The death signal set in the child is tied to the thread that forks, so construct this on a
// thread that lives as long as the engine is needed.
EngineProcess::EngineProcess(const std::string& work_dir, const std::string& engine_path,
                             const std::vector<std::string>& environment)
    : work_dir_(work_dir) {
  // Copies for the child: putenv keeps the text it is given.
  std::vector<std::string> settings = environment;
  const std::string program = engine_path.empty() ? STRANDWAY_ENGINE_PATH : engine_path;
  std::string out = work_dir + "/engine.stdout";
  std::string err = work_dir + "/engine.stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes or is killed takes its engine with it, so the
    // port is free for the tests after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opened before `chdir`, so a relative `work_dir` still means the parent's view of it.
    // Truncating drops the output of an earlier engine in the same folder.
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `_exit` leaves without running the test program's exit handlers or flushing its copied
    // buffers. The parent sees status 127.
    if (out_fd < 0 || err_fd < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(127);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    for (std::string& setting : settings) ::putenv(setting.data());
    ::execl(program.c_str(), "strandway-engine", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

EngineProcess::~EngineProcess() {
  // Running collects a child that has already ended, so the kill goes only to one not yet
  // collected.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so that it does not linger as a zombie and its port is released
    // before another engine starts.
    WaitForExit(std::chrono::seconds(10));
  }
}

bool EngineProcess::Running() { return !WaitForExit(std::chrono::milliseconds(0)).has_value(); }

bool EngineProcess::WaitUntilServing(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // An engine that dies at startup ends the wait at once instead of using up the timeout.
    if (!Running()) return false;
    if (PortAcceptsConnections(kEnginePort)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool EngineProcess::WaitForText(const std::string& file, const std::string& text,
                                std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The file is read whole each round and before the deadline check, so text printed earlier
    // counts and a zero timeout still looks once.
    if (ReadFile(work_dir_ + "/" + file).find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool EngineProcess::WaitForStderr(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitForText("engine.stderr", text, timeout);
}

bool EngineProcess::WaitForStdout(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitForText("engine.stdout", text, timeout);
}

void EngineProcess::Signal(int signal) { ::kill(pid_, signal); }

std::optional<int> EngineProcess::WaitForExit(std::chrono::milliseconds timeout) {
  // A child can be collected only once; later calls must answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. Asking before checking the deadline is what lets
    // Running pass a zero timeout.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

long EngineProcess::PeakResidentKiB() const {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:   20480 kB", + 6 skips the label, and `strtol` skips the blanks and stops at the
    // unit, giving 20480. A process that has ended has no such line, which gives -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string EngineProcess::Stdout() const { return ReadFile(work_dir_ + "/engine.stdout"); }
std::string EngineProcess::Stderr() const { return ReadFile(work_dir_ + "/engine.stderr"); }

std::string InstallEngineWithResolver(const std::string& folder, const std::string& resolver) {
  namespace fs = std::filesystem;
  const std::string engine = folder + "/strandway-engine";
  fs::copy_file(STRANDWAY_ENGINE_PATH, engine, fs::copy_options::overwrite_existing);
  fs::copy_file(resolver, folder + "/Strandway_you", fs::copy_options::overwrite_existing);
  // Set explicitly, so the copied resolver can be executed whatever mode its source file had.
  fs::permissions(folder + "/Strandway_you", fs::perms(0755));
  return engine;
}

}  // namespace strandway::testing
