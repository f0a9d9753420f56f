#pragma once

#include <string>

#include "strandway_types.h"

namespace strandway {

// Makes the task description that a plug-in library's "_add" export takes.
class PluginDataAdaptor {
 public:
  virtual ~PluginDataAdaptor() = default;
  // The description of `record`. Changes nothing.
  virtual std::string MediaToData(const rpc::MediaItem& record) const = 0;
};

}  // namespace strandway
