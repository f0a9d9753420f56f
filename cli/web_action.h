#pragma once

#include <optional>
#include <string>
#include <vector>

#include "strandway_types.h"

namespace strandway::cli {

// A change the web page asks the engine for, checked and ready to send.
struct WebAction {
  enum class Kind { kAdd, kStart, kPause, kRefresh, kRemove, kOpen, kSettings };
  Kind kind = Kind::kStart;
  // The records acted on (not kAdd, kSettings).
  std::vector<std::string> ids;
  // kRemove: the downloaded files go too.
  bool with_files = false;
  // kAdd: web addresses, and the output format of this addition ("Mp4",
  // "Mp3").
  std::vector<std::string> addresses;
  std::string format;
  // kSettings: the settings to change; the others keep their value.
  std::optional<std::string> movie_folder;
  std::optional<int64_t> max_downloads;
  std::optional<std::string> output_format;
};

}  // namespace strandway::cli
