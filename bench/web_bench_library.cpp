// Writes a large library into a folder where an engine then starts, for
// web_bench.py: through the engine's own MediaDatabase, so the store is the
// one the engine reads. Of the records, a fifth are entries of playlists of
// 20 (the playlists included), the rest items at the top; each kind mixes
// finished, stopped, paused and failed downloads.
//
//   build/bench/bench/web_bench_library FOLDER [records]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "models/base64.h"
#include "models/media_database.h"

namespace strandway {
namespace {

constexpr int kEntriesPerList = 20;

std::string Id(int number) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", number, number);
  return text;
}

// Records by their number: 60 % finished, 15 % stopped part way, 10 %
// paused, 15 % failed.
rpc::MediaItem MakeItem(int number, const std::string& parent, const std::string& folder) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = Id(number);
  item.meta.parent = parent;
  item.meta.time = "2026-12-16 04:00:00.123456789 +0000 UTC";
  const std::string title = "Clip number " + std::to_string(number) + " of the bench library";
  item.meta.title = EncodeBase64(title);
  item.meta.page = "https://media.example/watch?v=" + std::to_string(number);
  item.extension = ".mp4";
  item.protocol = "https";
  rpc::MediaChunk chunk;
  chunk.url = "https://cdn.example/" + std::to_string(number) + ".mp4";
  chunk.length = 10'000'000 + number;
  item.chunks.push_back(chunk);
  item.length = chunk.length;
  const int kind = number % 20;
  if (kind < 12) {
    item.status = rpc::DownloaderStatus::FINISHED;
    item.meta.path = folder + "/" + title + ".mp4";
  } else if (kind < 15) {
    item.status = rpc::DownloaderStatus::STOP;
  } else if (kind < 17) {
    item.status = rpc::DownloaderStatus::PAUSE;
  } else {
    item.status = rpc::DownloaderStatus::ERRORS;
    item.meta.extend_info["error"] = "The server answered 404 (Not Found) for " + chunk.url;
  }
  return item;
}

}  // namespace
}  // namespace strandway

int main(int argc, char** argv) {
  using namespace strandway;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [records]\n", argv[0]);
    return 2;
  }
  const std::string folder = std::filesystem::absolute(argv[1]).string();
  const int records = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The database logs every addition; that output is not wanted here.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  MediaDatabase db(folder + "/" + kDatabaseDir);
  if (!db.Serve().ok()) return 1;

  int number = 0;
  // A fifth of the records in playlists: each list is one record, and its
  // entries the others.
  const int lists = records / 5 / (kEntriesPerList + 1);
  for (int l = 0; l < lists; ++l) {
    rpc::MediaList list = NewMediaList();
    list.meta.uuid = Id(++number);
    list.meta.is_list = true;
    list.meta.title = EncodeBase64("Playlist " + std::to_string(l + 1));
    list.meta.page = "https://media.example/playlist?list=" + std::to_string(l + 1);
    list.status = rpc::DownloaderStatus::STOP;
    std::vector<rpc::MediaItem> entries;
    for (int e = 0; e < kEntriesPerList; ++e) {
      entries.push_back(MakeItem(++number, list.meta.uuid, folder));
    }
    if (!db.AddMediaList(list, entries).ok()) return 1;
  }
  while (number < records) {
    if (!db.AddMediaItem(MakeItem(++number, MediaDatabase::RootId(), folder)).ok()) return 1;
  }
  db.Stop();
  std::printf("%d records (%d playlists) in %s/%s\n", number, lists, folder.c_str(), kDatabaseDir);
  return 0;
}
