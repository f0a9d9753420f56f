#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "operations/streamer/stream_plugin.h"

namespace strandway {

// A row of the plug-in table: the library (without the platform's suffix)
// and the prefix of its exports.
struct PluginDefine {
  std::string name;
  std::string prefix;
};

// Finds and loads the plug-in library for a protocol. The libraries sit in
// one folder, the engine's own; every call loads again (the platform counts
// the loads of a library), and the first plug-in loaded of each library is
// kept, so that the engine can stop every library's tasks when it ends.
// Thread-safe.
class StreamPluginFactory {
 public:
  // Loads the libraries from `folder`.
  explicit StreamPluginFactory(std::string folder);

  // The table row for `protocol`, after one step: a protocol that contains
  // "m3u8" or "f4m" anywhere counts as "m3u8". Then, compared exactly:
  //   "rtmp", "rtmpe"               libkestrel  rtmp
  //   "rtsp"                        libheron    rtsp
  //   "torrent"                     libosprey   torrent
  //   "m3u8", "f4m", "hds", "hls"   libhopper   hopper
  // Any other protocol fails with "Plugin defines not found: <protocol>",
  // naming the protocol after the first step.
  static Result<PluginDefine> getPluginDefines(const std::string& protocol);

  // A new plug-in for `protocol`, loaded. Fails with getPluginDefines' error,
  // or with the load error when the library cannot be loaded (its exports
  // could then not be called).
  Result<std::shared_ptr<StreamPlugin>> GetPlugin(const std::string& protocol);

  // Calls StopAll once on each library loaded so far (in the order of the
  // libraries' names); nothing when none was. The engine's orderly stop calls
  // it while its services still run, so that the libraries can end their
  // tasks and report them.
  void StopAllLoaded();

  const std::string& folder() const { return folder_; }

 private:
  const std::string folder_;
  std::mutex mu_;
  // The first plug-in loaded of each library, by the library's name.
  std::map<std::string, std::shared_ptr<StreamPlugin>> loaded_;  // guarded by mu_
};

// The process-wide factory, made on first use, loading from the folder of
// the engine's own executable.
StreamPluginFactory& GetStreamPluginFactory();

}  // namespace strandway
