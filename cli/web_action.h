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
  // kAdd: web addresses, and what this addition gives: the output format
  // ("Mp4", "Mp3", "M4a") and, for a video, its height cap (0: the best).
  std::vector<std::string> addresses;
  std::string format;
  int32_t max_height = 0;
  // kAdd: adds too the addresses that a member of the root list has already.
  bool again = false;
  // kSettings: the settings to change; the others keep their value.
  std::optional<std::string> movie_folder;
  std::optional<int64_t> max_downloads;
  std::optional<std::string> output_format;
  std::optional<int32_t> default_max_height;
};

}  // namespace strandway::cli
