#pragma once

#include <memory>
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
// one folder, the engine's own; nothing is cached, every call loads again
// (the platform counts the loads of a library). Thread-safe.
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
  Result<std::shared_ptr<StreamPlugin>> GetPlugin(const std::string& protocol) const;

  const std::string& folder() const { return folder_; }

 private:
  const std::string folder_;
};

// The process-wide factory, made on first use, loading from the folder of
// the engine's own executable.
StreamPluginFactory& GetStreamPluginFactory();

}  // namespace strandway
