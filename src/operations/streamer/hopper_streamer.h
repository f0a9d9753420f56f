#pragma once

#include <memory>
#include <string>

#include "operations/streamer/plugin_streamer.h"
#include "operations/streamer/plugin_task_description.h"

namespace strandway {

// The plug-in streamer for segmented streams (protocols containing "m3u8" or
// "f4m"): the "libhopper" library, with the segmented-stream description.
class HopperStreamer final : public PluginStreamer {
 public:
  using PluginStreamer::PluginStreamer;

  std::string MediaToData(const rpc::MediaItem& record) const override {
    return HopperTaskDescription(record);
  }
};

}  // namespace strandway
