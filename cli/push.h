#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "strandway_types.h"

// What the engine pushes to a registered front end, one value per call
// received, plus the opening and closing of the engine's connection.
namespace strandway::cli {

// "media_list_info".
struct ListsPush {
  std::vector<rpc::MediaList> lists;
};

// "media_item_info".
struct ItemsPush {
  std::vector<rpc::MediaItem> items;
};

// "media_config_info".
struct ConfigPush {
  rpc::Configuration config;
};

// One ReportService call; `status`, `number`, `count` or `text` holds the
// value, as `kind` says.
struct ReportPush {
  enum class Kind { kStatus, kProgress, kLength, kDuration, kBytesRead, kTimeStamp, kError };
  Kind kind = Kind::kStatus;
  std::string uuid;
  rpc::DownloaderStatus::type status = rpc::DownloaderStatus::STOP;
  double number = 0;  // progress (a fraction, 1 is complete), duration, time stamp
  int64_t count = 0;  // length, bytes read
  std::string text;   // error
};

// The engine connected to the front end's server (`open`), or a connection
// of its ended.
struct ConnectionPush {
  bool open = false;
};

using Push = std::variant<ListsPush, ItemsPush, ConfigPush, ReportPush, ConnectionPush>;

}  // namespace strandway::cli
