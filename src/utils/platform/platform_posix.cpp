#include <dlfcn.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/platform/file_space.h"
#include "utils/platform/platform.h"

namespace strandway::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

using Clock = std::chrono::steady_clock;

Status Errno(const std::string& what, int error = errno) {
  return Status::Error(what + ": " + std::strerror(error));
}

// The end of a program's run.
struct Deadline {
  explicit Deadline(std::chrono::milliseconds length) : length(length), at(Clock::now() + length) {}

  // What is left, rounded up to whole milliseconds; 0 once it has passed.
  int MillisecondsLeft() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
  }
  Status Passed() const {
    return Status::Error("timed out after " + std::to_string(length.count()) + " ms");
  }

  std::chrono::milliseconds length;
  Clock::time_point at;
};

// Starts `program` with `arguments`, its standard output on `out_fd` and its
// standard error on `err_fd` (the null device when negative), as the leader
// of a new process group.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& arguments,
                    int out_fd, int err_fd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return Errno("cannot start", error);
  error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Errno("cannot start", error);
  }
  // Outputs first: `out_fd` and `err_fd` may themselves be 0, 1 or 2 when
  // the engine runs with those closed, and the opens below would replace
  // them. Error output goes to a copy above 2 before standard output takes
  // its place.
  int err_copy = -1;
  if (err_fd >= 0) {
    err_copy = ::fcntl(err_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (err_copy < 0) error = errno;
  }
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (error == 0 && err_copy >= 0) {
    error = posix_spawn_file_actions_adddup2(&actions, err_copy, STDERR_FILENO);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (error == 0 && err_copy < 0) {
    error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors that other parts of the engine (or its libraries) opened
  // without close-on-exec stay out of the program.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (error == 0) {
    error = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Process group 0: the program's own process identifier.
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  // The engine holds back its stop notifications in every task; the program
  // must not inherit that, nor any ignored signal.
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = -1;
  if (error == 0) {
    error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err_copy >= 0) ::close(err_copy);
  if (error != 0) return Errno("cannot start", error);
  return pid;
}

// Appends what `out_fd` delivers to `out` until its end; when `err_fd` is
// not negative, also what it delivers to `errors`, of which only the last
// `error_limit` bytes are kept. Both ends are waited for.
Status ReadUntilEnd(int out_fd, int err_fd, const Deadline& deadline, size_t limit,
                    std::string* out, size_t error_limit, std::string* errors) {
  char buffer[64 * 1024];
  pollfd entries[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  for (;;) {
    if (entries[0].fd < 0 && entries[1].fd < 0) return Status();
    // Checked before every read, so that a program printing without end
    // cannot outlast the deadline either.
    int left = deadline.MillisecondsLeft();
    if (left == 0) return deadline.Passed();
    // A negative descriptor is skipped by poll.
    int ready = ::poll(entries, 2, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Errno("poll");
    }
    if (ready == 0) return deadline.Passed();
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Errno("read");
      }
      if (n == 0) {
        entries[i].fd = -1;
        continue;
      }
      if (i == 1) {
        errors->append(buffer, static_cast<size_t>(n));
        if (errors->size() > error_limit) errors->erase(0, errors->size() - error_limit);
        continue;
      }
      if (out->size() + static_cast<size_t>(n) > limit) {
        return Status::Error("printed more than " + std::to_string(limit) + " bytes");
      }
      out->append(buffer, static_cast<size_t>(n));
    }
  }
}

// The wait status of the child `pid` once it has ended, looking again after
// short pauses until `deadline`.
Result<int> WaitUntil(pid_t pid, const Deadline& deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return Errno("wait");
    int left = deadline.MillisecondsLeft();
    if (left == 0) return deadline.Passed();
    std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    return code == 0 ? Status() : Status::Error("exited with status " + std::to_string(code));
  }
  if (WIFSIGNALED(wait_status)) {
    return Status::Error("ended by signal " + std::to_string(WTERMSIG(wait_status)));
  }
  return Status::Error("ended with wait status " + std::to_string(wait_status));
}

// A killed program ends as soon as the system has torn it down; this bounds
// the wait should that never happen.
constexpr std::chrono::seconds kReapBound{10};

}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void HoldStopNotifications() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForStopNotification() {
  sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal == SIGINT ? "interrupt" : "kill";
}

void NotifyStop() {
  // To the process, not to this thread, which holds the notifications back:
  // the waiting task takes it.
  ::kill(::getpid(), SIGTERM);
}

std::optional<int64_t> FileBytesHeld(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  // st_blocks counts 512-byte units whatever the file system's block size.
  return std::min<int64_t>(file.st_size, static_cast<int64_t>(file.st_blocks) * 512);
}

namespace {

// The highest folder from `at` (which exists, on the file system `device`)
// up that is still on that file system: where it is mounted. A file system
// mounted inside itself (a bind mount) shows as the higher of the two.
std::string MountPointOf(const std::filesystem::path& at, dev_t device) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(at, error);
  if (error) return at.string();
  folder = folder.lexically_normal();
  while (folder.has_relative_path()) {
    const std::filesystem::path parent = folder.parent_path();
    struct stat above {};
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != device) break;
    folder = parent;
  }
  std::string text = folder.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<FileSystemRoom> RoomAt(const std::string& path) {
  std::filesystem::path at(path);
  for (;;) {
    struct stat file {};
    struct statvfs room {};
    if (::stat(at.c_str(), &file) == 0 && ::statvfs(at.c_str(), &room) == 0) {
      return FileSystemRoom{
          static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(room.f_bavail) * room.f_frsize,
          static_cast<uint64_t>(room.f_blocks) * room.f_frsize, MountPointOf(at, file.st_dev)};
    }
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

Status WriteFileCreating0666(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status error = Status::Error("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return error;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Status::Error("close " + path + ": " + std::strerror(errno));
  return Status();
}

Result<LocalTime> ToLocalTime(int64_t unix_seconds) {
  time_t seconds = static_cast<time_t>(unix_seconds);
  if (static_cast<int64_t>(seconds) != unix_seconds) {
    return Status::Error("time " + std::to_string(unix_seconds) + " is out of range");
  }
  struct tm parts {};
  bool converted = false;
  int error = 0;
  {
    // The C library guards its zone state with a lock that ThreadSanitizer
    // cannot see; taking this one as well keeps the engine's runs under it
    // free of false reports (tzset replaces the zone name each time).
    static std::mutex zone_mu;
    std::lock_guard lock(zone_mu);
    // localtime_r need not look at the time-zone setting again by itself.
    ::tzset();
    converted = ::localtime_r(&seconds, &parts) != nullptr;
    error = errno;
  }
  if (!converted) {
    return Status::Error("local time of " + std::to_string(unix_seconds) + ": " +
                         std::strerror(error));
  }
  LocalTime local;
  local.year = int64_t{parts.tm_year} + 1900;
  local.month = parts.tm_mon + 1;
  local.day = parts.tm_mday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  local.utc_offset_seconds = parts.tm_gmtoff;
  local.zone_abbreviation = parts.tm_zone != nullptr ? parts.tm_zone : "";
  return local;
}

std::string NewUUID() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

Result<std::string> OwnExecutablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Status::Error("own executable: " + error.message());
  return path.string();
}

ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, size_t output_limit,
                         size_t error_limit) {
  const Deadline deadline(timeout);
  const std::string prefix = program + ": ";
  ProgramOutput result;
  int fds[2];
  int err_fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = Errno("pipe").Prefixed(prefix);
    return result;
  }
  if (error_limit > 0 && ::pipe2(err_fds, O_CLOEXEC) != 0) {
    result.status = Errno("pipe").Prefixed(prefix);
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  Result<pid_t> child = Spawn(program, arguments, fds[1], err_fds[1]);
  // The program holds its own copies: the outputs end once it and whatever
  // it started have closed theirs.
  ::close(fds[1]);
  if (err_fds[1] >= 0) ::close(err_fds[1]);
  if (!child.ok()) {
    ::close(fds[0]);
    if (err_fds[0] >= 0) ::close(err_fds[0]);
    result.status = child.status().Prefixed(prefix);
    return result;
  }
  const pid_t pid = child.value();

  Status read = ReadUntilEnd(fds[0], err_fds[0], deadline, output_limit, &result.output,
                             error_limit, &result.errors);
  ::close(fds[0]);
  if (err_fds[0] >= 0) ::close(err_fds[0]);
  Result<int> ended = read.ok() ? WaitUntil(pid, deadline) : Result<int>(read);
  if (!ended.ok()) {
    // The group's identifier stays the program's until it is waited for, so
    // this reaches nothing else.
    ::kill(-pid, SIGKILL);
    WaitUntil(pid, Deadline(kReapBound));
    result.status = ended.status().Prefixed(prefix);
    return result;
  }
  result.status = ExitStatus(ended.value()).Prefixed(prefix);
  return result;
}

bool SocketHasInput(intptr_t socket) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

void ExitNow(int status) { std::_Exit(status); }

Result<LibraryHandle> LoadDynamicLibrary(const std::string& path) {
  // A name without a slash would be searched for; only full paths are
  // loaded.
  if (path.empty() || path.front() != '/') {
    return Status::Error(path + ": not a full path");
  }
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    return Status::Error(error != nullptr ? error : path + ": cannot be loaded");
  }
  return library;
}

Result<void*> FindExport(LibraryHandle library, const std::string& name) {
  if (library == nullptr) return Status::Error(name + ": the library is not loaded");
  ::dlerror();
  void* address = ::dlsym(library, name.c_str());
  if (address == nullptr) {
    const char* error = ::dlerror();
    return Status::Error(error != nullptr ? error : name + ": not exported");
  }
  return address;
}

namespace {

using Export0 = uintptr_t (*)();
using Export1 = uintptr_t (*)(uintptr_t);
using Export2 = uintptr_t (*)(uintptr_t, uintptr_t);

}  // namespace

int CallExport(void* function) {
  auto call = reinterpret_cast<Export0>(function);
  errno = 0;
  call();
  return errno;
}

int CallExport(void* function, uintptr_t argument) {
  auto call = reinterpret_cast<Export1>(function);
  errno = 0;
  call(argument);
  return errno;
}

int CallExport(void* function, uintptr_t first, uintptr_t second) {
  auto call = reinterpret_cast<Export2>(function);
  errno = 0;
  call(first, second);
  return errno;
}

std::string ErrorText(int code) { return std::strerror(code); }

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

// The file that `name` names as a program: itself when it holds a slash,
// otherwise the first executable regular file of that name in the folders of
// the search path ("PATH"; the system's default when it is not set), as the
// exec family searches.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::string folders = search != nullptr ? search : "/bin:/usr/bin";
  size_t begin = 0;
  for (;;) {
    size_t end = folders.find(':', begin);
    std::string folder = folders.substr(begin, end == std::string::npos ? end : end - begin);
    // An empty element stands for the working directory.
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return Status::Error(name + ": not found on the search path");
}

// Closes the descriptors from `first` to `last`, or up to `limit` when the
// system cannot close a range at once. Safe between fork and exec.
void CloseRange(int first, unsigned last, int limit) {
  if (::close_range(static_cast<unsigned>(first), last, 0) == 0) return;
  for (int fd = first; fd < limit && static_cast<unsigned>(fd) <= last; ++fd) ::close(fd);
}

// Writes errno to `report` and ends the process. Safe between fork and
// exec.
[[noreturn]] void FailStart(int report) {
  int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// What the started program's process does between fork and exec. Only
// calls that are safe there: other tasks of the engine may have held locks
// at the fork. Writes the error code to `report` when it cannot start the
// program; the descriptor closes by itself once the program runs.
[[noreturn]] void ExecDetached(const char* program, char* const* argv, int null_fd, int report,
                               int fd_limit) {
  // Both above the standard descriptors, closed at the exec.
  int kept_report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (kept_report < 0) FailStart(report);
  int kept_null = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  if (kept_null < 0) FailStart(kept_report);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(kept_null, fd) < 0) FailStart(kept_report);
  }
  if (kept_report > 3) CloseRange(3, static_cast<unsigned>(kept_report) - 1, fd_limit);
  CloseRange(kept_report + 1, ~0U, fd_limit);
  // Not ended by what ends the engine's process group or terminal session.
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  ::execve(program, argv, environ);
  FailStart(kept_report);
}

// How long a started program may take to reach its exec, or to end the
// short-lived process between it and the engine: both happen at once unless
// the system is in trouble.
constexpr std::chrono::seconds kStartBound{10};

}  // namespace

Status StartProgram(const std::vector<std::string>& command) {
  if (command.empty() || command.front().empty()) return Status::Error("no program to start");
  const std::string prefix = command.front() + ": ";
  Result<std::string> program = FindProgram(command.front());
  if (!program.ok()) return program.status();
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  rlimit files{};
  int fd_limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    fd_limit = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 16));
  }

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Errno("/dev/null").Prefixed(prefix);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return Errno("pipe").Prefixed(prefix);
  }
  // The program is started by a short-lived child that ends at once: the
  // program is then nobody's child here, and the system reaps it.
  const char* program_path = program.value().c_str();
  pid_t child = ::fork();
  if (child == 0) {
    // The child of a fork in a process with many tasks: only calls that are
    // safe there, so no fork handlers either.
    pid_t program_pid = ::_Fork();
    if (program_pid == 0) ExecDetached(program_path, argv.data(), null_fd, report[1], fd_limit);
    if (program_pid < 0) {
      int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (child < 0) {
    ::close(report[0]);
    return Errno("cannot start", fork_error).Prefixed(prefix);
  }
  Result<int> ended = WaitUntil(child, Deadline(kStartBound));
  if (!ended.ok()) {
    ::kill(child, SIGKILL);
    WaitUntil(child, Deadline(kReapBound));
  }

  // Nothing to read once the program runs; an error code when it could not
  // be started.
  Status status;
  int error = 0;
  size_t got = 0;
  const Deadline deadline(kStartBound);
  while (got < sizeof error) {
    pollfd entry{report[0], POLLIN, 0};
    int ready = ::poll(&entry, 1, deadline.MillisecondsLeft());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      status = ready == 0 ? deadline.Passed() : Errno("poll");
      break;
    }
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof error) status = Errno("cannot start", error);
  return status.Prefixed(prefix);
}

}  // namespace strandway::platform
