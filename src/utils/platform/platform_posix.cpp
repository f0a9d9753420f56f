#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

Status WriteFileCreating0755(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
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
  // localtime_r need not look at the time-zone setting again by itself.
  ::tzset();
  struct tm parts {};
  if (::localtime_r(&seconds, &parts) == nullptr) {
    return Status::Error("local time of " + std::to_string(unix_seconds) + ": " +
                         std::strerror(errno));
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

void ExitNow(int status) { std::_Exit(status); }

}  // namespace strandway::platform
