#pragma once

#include <memory>
#include <string>

#include "operations/streamer/plugin_streamer.h"
#include "operations/streamer/plugin_task_description.h"

namespace strandway {

// The plug-in streamer for rtmp and rtmpe streams: the "libkestrel" library,
// with the rtmp description.
class RtmpStreamer final : public PluginStreamer {
 public:
  using PluginStreamer::PluginStreamer;

  std::string MediaToData(const rpc::MediaItem& record) const override {
    return RtmpTaskDescription(record);
  }
};

}  // namespace strandway
