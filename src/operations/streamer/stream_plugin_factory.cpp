#include "operations/streamer/stream_plugin_factory.h"

#include <utility>
#include <vector>

#include "utils/paths.h"
#include "utils/platform/platform.h"

namespace strandway {

StreamPluginFactory::StreamPluginFactory(std::string folder) : folder_(std::move(folder)) {}

Result<PluginDefine> StreamPluginFactory::getPluginDefines(const std::string& protocol) {
  std::string p = protocol;
  if (p.find("m3u8") != std::string::npos || p.find("f4m") != std::string::npos) p = "m3u8";
  if (p == "rtmp" || p == "rtmpe") return PluginDefine{"libkestrel", "rtmp"};
  if (p == "rtsp") return PluginDefine{"libheron", "rtsp"};
  if (p == "torrent") return PluginDefine{"libosprey", "torrent"};
  if (p == "m3u8" || p == "f4m" || p == "hds" || p == "hls" || p == "dash") {
    return PluginDefine{"libhopper", "hopper"};
  }
  return Status::Error("Plugin defines not found: " + p);
}

Result<std::shared_ptr<StreamPlugin>> StreamPluginFactory::GetPlugin(const std::string& protocol) {
  Result<PluginDefine> define = getPluginDefines(protocol);
  if (!define.ok()) return define.status();
  auto plugin = std::make_shared<StreamPlugin>(define.value().name, define.value().prefix, folder_);
  // Loading happens before the lock is taken, so a slow load does not hold up other callers.
  if (Status loaded = plugin->Load(); !loaded.ok()) return loaded;
  {
    std::lock_guard lock(mu_);
    // Keeps an existing entry: "rtmp" and then "rtmpe" both name libkestrel, so one entry remains
    // and StopAll reaches the library once. The caller still gets its own new plug-in.
    loaded_.try_emplace(plugin->name(), plugin);
  }
  return plugin;
}

void StreamPluginFactory::StopAllLoaded() {
  std::vector<std::shared_ptr<StreamPlugin>> plugins;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the plug-ins alive after the lock is released.
    for (const auto& [name, plugin] : loaded_) plugins.push_back(plugin);
  }
  // Outside the lock: a library may take its time to end its tasks.
  for (const std::shared_ptr<StreamPlugin>& plugin : plugins) plugin->StopAll();
}

StreamPluginFactory& GetStreamPluginFactory() {
  static auto* factory = [] {
    // Without its own path the engine has no folder to load from: every
    // load then fails rather than looking anywhere else.
    Result<std::string> own = platform::OwnExecutablePath();
    return new StreamPluginFactory(own.ok() ? FolderOf(own.value()) : "");
  }();
  return *factory;
}

}  // namespace strandway
