#pragma once

#include <functional>

namespace strandway {

struct MediaJob {
  std::function<bool()> stopped;
  std::function<void(double)> progress;
};
inline constexpr char kMediaJobStopped[] = "The media job was stopped";

}  // namespace strandway
