/*
 * Runs programs as child processes whose output goes to files in the work folder, so a child
 * cannot block on a full pipe and its output can be read while it runs. The constructor forks, and
 * WaitForExit polls until it can collect the child, then keeps the status in exit_status_. That
 * member tells Signal and the destructor whether the process id still belongs to the child.
 * RunProgram combines these steps for a single run.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/engine_process.h"

namespace strandway::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& work_dir,
                           const std::string& name)
    : out_path_(work_dir + "/" + name + ".stdout"), err_path_(work_dir + "/" + name + ".stderr") {
  // Built before the fork, since allocating in the child of a threaded program can deadlock. The
  // pointers refer to the strings in `argv`.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and buffered output copied from the test program.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(127);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // The test program may block signals in its threads; the child starts
    // with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!WaitForExit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so no zombie remains.
    WaitForExit(std::chrono::seconds(10));
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  // Once collected, the process id may be reused, so it is not waited for again.
  if (exit_status_) return exit_status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by a signal has no exit code and gives -1.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    // Checked after waitpid, so a timeout of zero still looks once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ChildProcess::Signal(int signal) {
  if (!exit_status_) ::kill(pid_, signal);
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    // An empty entry, as in "/a::/b", is skipped.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& work_dir,
                      std::chrono::milliseconds timeout) {
  static std::atomic<int> runs{0};
  // The running number gives each run its own output files in a shared folder. A child still
  // running after the timeout is killed when `child` goes.
  ChildProcess child(argv, work_dir, "run" + std::to_string(++runs));
  ProgramRun run;
  run.exit_status = child.WaitForExit(timeout);
  run.out = child.Stdout();
  run.err = child.Stderr();
  return run;
}

}  // namespace strandway::testing
