// The plug-in's C interface, as the engine calls it: the task description's
// address and length (hopper_add), the task's identifier as 36 characters
// and a zero byte (hopper_start, hopper_stop), and hopper_stop_all as the
// engine stops. Each returns at once; no exception leaves them. errno is 0
// after a call that worked and says what failed otherwise, which the engine
// prints.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "hopper/task_registry.h"

namespace {

using strandway::hopper::GetTaskRegistry;

// The identifier at `address`: at most 64 bytes up to a zero byte.
std::string Identifier(uintptr_t address) {
  const char* text = reinterpret_cast<const char*>(address);
  return std::string(text, strnlen(text, 64));
}

// Runs `call`, turning an escaping exception into EFAULT; sets errno to
// `failure` when the call returns false, to 0 otherwise.
template <class Call>
void Guarded(const char* name, int failure, Call call) {
  int code = 0;
  try {
    if (!call()) code = failure;
  } catch (...) {
    code = EFAULT;
    try {
      strandway::log::Line(name, "failed on an internal error");
    } catch (...) {
    }
  }
  errno = code;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void hopper_add(uintptr_t data, uintptr_t length) {
  Guarded("hopper_add", EINVAL, [&] {
    if (data == 0) return false;
    return GetTaskRegistry()
        .Add(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)))
        .ok();
  });
}

__attribute__((visibility("default"))) void hopper_start(uintptr_t uuid) {
  Guarded("hopper_start", ENOENT, [&] {
    if (uuid == 0) return false;
    return GetTaskRegistry().Start(Identifier(uuid)).ok();
  });
}

__attribute__((visibility("default"))) void hopper_stop(uintptr_t uuid) {
  Guarded("hopper_stop", EINVAL, [&] {
    if (uuid == 0) return false;
    GetTaskRegistry().Stop(Identifier(uuid));
    return true;
  });
}

__attribute__((visibility("default"))) void hopper_stop_all() {
  Guarded("hopper_stop_all", 0, [] {
    GetTaskRegistry().StopAll();
    return true;
  });
}

}  // extern "C"
