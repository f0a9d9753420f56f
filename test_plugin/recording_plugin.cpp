// A stream plug-in for the engine's tests. It downloads nothing: every call
// of its four exports is appended as one line to the file named by the
// environment variable STRANDWAY_PLUGIN_LOG (nothing is written when it is
// not set):
//
//   <prefix>_add <length> <the description's bytes, exactly <length> of them>
//   <prefix>_start <identifier up to its zero byte>
//   <prefix>_stop <identifier up to its zero byte>
//   <prefix>_stop_all
//
// Each line is written with one append, so lines of calls that run at the
// same time do not mix. When STRANDWAY_PLUGIN_ERRNO holds a number, every
// call ends with the calling thread's errno set to it; otherwise errno is
// left as the call found it.
//
// Built once per export prefix (STRANDWAY_PLUGIN_PREFIX).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef STRANDWAY_PLUGIN_PREFIX
#error "STRANDWAY_PLUGIN_PREFIX must name the export prefix"
#endif

#define STRANDWAY_JOIN2(a, b) a##b
#define STRANDWAY_JOIN(a, b) STRANDWAY_JOIN2(a, b)
#define STRANDWAY_EXPORT(suffix) STRANDWAY_JOIN(STRANDWAY_PLUGIN_PREFIX, suffix)
#define STRANDWAY_TEXT2(a) #a
#define STRANDWAY_TEXT(a) STRANDWAY_TEXT2(a)

namespace {

const char kPrefix[] = STRANDWAY_TEXT(STRANDWAY_PLUGIN_PREFIX);

// Appends `line` and a line break to the log, then sets errno as told.
void Record(const std::string& line) {
  const int found = errno;
  if (const char* path = std::getenv("STRANDWAY_PLUGIN_LOG")) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text = line + "\n";
      ssize_t written = ::write(fd, text.data(), text.size());
      (void)written;
      ::close(fd);
    }
  }
  const char* code = std::getenv("STRANDWAY_PLUGIN_ERRNO");
  errno = code != nullptr ? std::atoi(code) : found;
}

std::string Name(const char* suffix) { return std::string(kPrefix) + suffix; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uintptr_t STRANDWAY_EXPORT(_add)(uintptr_t data,
                                                                        uintptr_t length) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Record(Name("_add") + " " + std::to_string(length) + " " + std::string(bytes, length));
  return 0;
}

__attribute__((visibility("default"))) uintptr_t STRANDWAY_EXPORT(_start)(uintptr_t uuid) {
  Record(Name("_start") + " " + reinterpret_cast<const char*>(uuid));
  return 0;
}

__attribute__((visibility("default"))) uintptr_t STRANDWAY_EXPORT(_stop)(uintptr_t uuid) {
  Record(Name("_stop") + " " + reinterpret_cast<const char*>(uuid));
  return 0;
}

__attribute__((visibility("default"))) uintptr_t STRANDWAY_EXPORT(_stop_all)() {
  Record(Name("_stop_all"));
  return 0;
}

}  // extern "C"
