#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "models/media.h"
#include "strandway_types.h"

// Small records for tests: only what a test names is filled in.
namespace strandway::testing {

inline rpc::MediaItem TestItem(const std::string& uuid, const std::string& parent = "",
                               rpc::DownloaderStatus::type status = rpc::DownloaderStatus::STOP) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = uuid;
  item.meta.parent = parent;
  item.status = status;
  return item;
}

// An item as it is once resolved: a title and one chunk to download.
inline rpc::MediaItem TestResolvedItem(
    const std::string& uuid, const std::string& protocol = "http", const std::string& parent = "",
    rpc::DownloaderStatus::type status = rpc::DownloaderStatus::STOP) {
  rpc::MediaItem item = TestItem(uuid, parent, status);
  item.meta.title = "VGl0bGU=";
  item.protocol = protocol;
  rpc::MediaChunk chunk;
  // The address begins with the same protocol as item.protocol and ends in the uuid, so items with
  // different uuids get different chunk addresses.
  chunk.url = protocol + "://cdn.example/" + uuid;
  item.chunks.push_back(chunk);
  return item;
}

inline rpc::MediaList TestList(const std::string& uuid, const std::string& parent = "") {
  rpc::MediaList list = NewMediaList();
  list.meta.uuid = uuid;
  list.meta.parent = parent;
  list.meta.is_list = true;
  return list;
}

inline rpc::Configuration TestConfig(std::string movie_path, int64_t max_downloads = 3,
                                     std::string output_format = "Mp4", int32_t max_height = 0) {
  rpc::Configuration config;
  config.__set_movie_path(std::move(movie_path));
  config.__set_max_downloads(max_downloads);
  config.__set_output_format(std::move(output_format));
  config.__set_max_height(max_height);
  return config;
}

}  // namespace strandway::testing
