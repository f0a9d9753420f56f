/*
 * Forwards task calls to a library bound at run time. Load obtains the handle that the other
 * methods need; each call then looks its export up by name, so no function pointers are kept. Load
 * is the only step that returns an error: later failures are at most printed, and callers cannot
 * learn of them from Add, Start or Stop.
 */
#include "operations/streamer/stream_plugin.h"

#include <cstdint>
#include <utility>

#include "base/log.h"
#include "utils/paths.h"

namespace strandway {

StreamPlugin::StreamPlugin(std::string name, std::string prefix, std::string folder)
    : name_(std::move(name)), prefix_(std::move(prefix)), folder_(std::move(folder)) {}

Status StreamPlugin::Load() {
  const std::string file = name_ + std::string(platform::LibrarySuffix());
  log::Line("dll name:", file);
  // An empty folder becomes an error here, before any path is joined, so a bare file name never
  // reaches the loader.
  Result<platform::LibraryHandle> library =
      folder_.empty() ? Result<platform::LibraryHandle>(
                            Status::Error(file + ": the engine's own folder is unknown"))
                      : platform::LoadDynamicLibrary(JoinPath(folder_, file));
  if (!library.ok()) {
    log::Line("Load stream plugin failed:", library.status().message());
    return library.status();
  }
  lib_ = library.value();
  return Status();
}

void StreamPlugin::Add(const std::string& json) {
  // With the prefix "rtmp" this gives "rtmp_add".
  const std::string name = prefix_ + "_add";
  Result<void*> function = platform::FindExport(lib_, name);
  log::Print("load address:", name);
  log::Print("GetProcAddress ERR:", function.status());
  if (function.ok()) {
    log::Print("add address:", reinterpret_cast<uintptr_t>(function.value()), json, json.size());
    // The address points into the caller's string and nothing is copied here. The length goes
    // along, so the text needs no terminator.
    int error = platform::CallExport(function.value(), reinterpret_cast<uintptr_t>(json.data()),
                                     static_cast<uintptr_t>(json.size()));
    if (error != 0) log::Print("CALL ADD ERR:", platform::ErrorText(error));
  }
  log::Print("add finishe");
}

void StreamPlugin::CallWithUUID(const char* suffix, const std::string& uuid,
                                const char* error_line) {
  Result<void*> function = platform::FindExport(lib_, prefix_ + suffix);
  // A missing export is passed over silently; Start and Stop still print their finish lines.
  if (!function.ok()) return;
  // c_str() ends the identifier with a zero byte.
  int error = platform::CallExport(function.value(), reinterpret_cast<uintptr_t>(uuid.c_str()));
  if (error != 0) log::Print(error_line, platform::ErrorText(error));
}

void StreamPlugin::Start(const std::string& uuid) {
  CallWithUUID("_start", uuid, "CALL START ERR:");
  log::Print("start finish");
}

void StreamPlugin::Stop(const std::string& uuid) {
  CallWithUUID("_stop", uuid, "CALL STOP ERR:");
  log::Print("stop finish");
}

void StreamPlugin::StopAll() {
  Result<void*> function = platform::FindExport(lib_, prefix_ + "_stop_all");
  // Unlike Start and Stop, this prints nothing when the export is missing or the call succeeds.
  if (!function.ok()) return;
  int error = platform::CallExport(function.value());
  if (error != 0) log::Print("CALL STOP_ALL ERR:", platform::ErrorText(error));
}

}  // namespace strandway
