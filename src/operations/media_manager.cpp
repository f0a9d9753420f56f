#include "operations/media_manager.h"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/log.h"
#include "models/media.h"
#include "models/media_database.h"
#include "models/media_flatten.h"
#include "models/media_paths.h"
#include "models/media_source.h"
#include "models/reserved_file.h"
#include "models/rpc_text.h"
#include "models/unfinished_file.h"
#include "operations/stored_status.h"
#include "operations/stream_scheduler.h"
#include "operations/streamer/media_parts.h"
#include "operations/streamer/part_map.h"
#include "operations/streamer/sink_claims.h"
#include "utils/path_inside.h"
#include "utils/paths.h"

namespace strandway {
namespace {

namespace fs = std::filesystem;
using rpc::MediaOperationType;

// How long a removal waits for the downloads it stopped to let go of their
// files.
constexpr auto kPauseWait = std::chrono::seconds(5);

fs::path ToPath(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The stored records among `uuids`, in order, unknown ones skipped.
std::vector<Media> Fetch(const std::vector<std::string>& uuids) {
  std::vector<Media> medias;
  for (const std::string& uuid : uuids) {
    Result<Media> media = GetMediaDatabase().GetMedia(uuid);
    if (media.ok()) medias.push_back(std::move(media).value());
  }
  return medias;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The player in the working directory, named with a separator so that the
// platform never looks for it anywhere else.
std::string PlayerPath(platform::OsFamily family) {
  return std::string(family == platform::OsFamily::kWindows ? ".\\" : "./") + kPlayerName +
         std::string(platform::ExecutableSuffix(family));
}

// Deletes the folder a segmented-stream download keeps its pieces in, the
// file's path followed by "_tmp", with everything in it: only when it is a
// folder itself, so that a link there is never followed out of it (and a
// link met inside is deleted, not followed).
void RemoveSegmentFolder(const std::string& path) {
  const fs::path folder = ToPath(path + "_tmp");
  std::error_code error;
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return;
  fs::remove_all(folder, error);
}

}  // namespace

MediaManager::MediaManager()
    : MediaManager(platform::StartProgram, platform::kOsFamily, platform::SystemRoot(), nullptr,
                   PauseDownloads) {}

MediaManager::MediaManager(Launcher launch, platform::OsFamily family, std::string system_root,
                           MovieFolder movie_folder, Pauser pause)
    : launch_(std::move(launch)),
      family_(family),
      system_root_(std::move(system_root)),
      movie_folder_(movie_folder ? std::move(movie_folder)
                                 : [] { return strandway::MovieFolder(); }),
      pause_(pause ? std::move(pause) : [](const Paused&) {}) {}

Status MediaManager::HandleOption(const std::vector<std::string>& uuids,
                                  MediaOperationType::type op) {
  switch (op) {
    case MediaOperationType::OPEN:
      Open(uuids);
      return Status();
    case MediaOperationType::PLAY:
      return Play(uuids);
    case MediaOperationType::REMOVE:
      Remove(uuids);
      return Status();
  }
  return Status();
}

void MediaManager::Open(const std::vector<std::string>& uuids) {
  auto [lists, items] = DemuxMediaArray(Fetch(uuids));
  for (const rpc::MediaList& list : lists) Start(list.meta.path);
  // An unfinished file has no name of its own yet: its folder is shown.
  for (const rpc::MediaItem& item : items) {
    if (item.meta.path.empty() || Exists(item.meta.path)) {
      StartInDictionary(fixpath(item.meta.path));
    } else {
      Start(FolderOf(item.meta.path, family_));
    }
  }
}

Status MediaManager::Play(const std::vector<std::string>& uuids) {
  std::vector<std::string> paths = GetPaths(uuids);
  if (paths.empty()) return Status::Error("nothing to play");
  const std::string file = fixpath(paths.front());
  if (Available(kPlayerName, family_)) {
    if (EndsWith(file, ".mp3")) {
      Status started = launch_({PlayerPath(family_), file});
      log::Line("Play:", file, started);
      return Status();
    }
    Start(file);
    return Status();
  }
  log::Line("Executable `player` doesn't exist in working path.");
  Start(file);
  return Status();
}

void MediaManager::Remove(const std::vector<std::string>& uuids) {
  std::vector<Media> medias = Fetch(uuids);
  // Nothing may write a file again once it is gone: the downloads queued or
  // running stop first, and the lists that would queue the entries they
  // resolve meanwhile are paused with them.
  Paused paused;
  for (const Media& media : medias) {
    const bool active =
        StatusIn(media, {rpc::DownloaderStatus::PENDING, rpc::DownloaderStatus::DOWNLOADING});
    if (IsList(media) && active) paused.lists.push_back(GetUUID(media));
    for (rpc::MediaItem& item : Flatten(media)) {
      if (item.status == rpc::DownloaderStatus::PENDING ||
          item.status == rpc::DownloaderStatus::DOWNLOADING) {
        paused.items.push_back(std::move(item));
      }
    }
  }
  if (!paused.items.empty() || !paused.lists.empty()) pause_(paused);

  const std::string movies = movie_folder_();
  // An empty path would stand for the working directory, and a path out of
  // the movie folder for a file of no record, unless it is the file the
  // engine made for the item.
  auto report = [](const Status& checked) {
    if (!checked.ok()) log::Line(checked.message());
    return checked.ok();
  };
  std::error_code ignored;
  auto remove_item = [&](const rpc::MediaItem& item) {
    if (item.meta.path.empty() || !report(CheckFileTrusted(item.meta, movies, "Not removed:"))) {
      return;
    }
    fs::remove(ToPath(item.meta.path), ignored);
    // The file while it is downloaded.
    fs::remove(ToPath(UnfinishedPath(item.meta.path)), ignored);
    // The map of a download fetched in parts, and one being written.
    fs::remove(ToPath(PartMapPath(item.meta.path)), ignored);
    fs::remove(ToPath(PartMapPath(item.meta.path) + ".tmp"), ignored);
    // The downloads a merge or a conversion makes the file from, and its
    // output while it runs.
    for (const std::string& part : MediaPartPaths(item.meta.path)) {
      fs::remove(ToPath(part), ignored);
      fs::remove(ToPath(part + ".tmp"), ignored);
    }
    RemoveSegmentFolder(item.meta.path);
  };
  for (const Media& media : medias) {
    const auto* list = std::get_if<rpc::MediaList>(&media);
    if (list == nullptr) continue;
    // Files made before the movie folder moved lie outside the list's folder.
    for (const rpc::MediaItem& item : Flatten(media)) remove_item(item);
    if (!list->meta.path.empty() && report(CheckInside(movies, list->meta.path, "Not removed:"))) {
      fs::remove_all(ToPath(list->meta.path), ignored);
    }
  }
  for (const Media& media : medias) {
    if (const auto* item = std::get_if<rpc::MediaItem>(&media)) remove_item(*item);
  }
}

Status MediaManager::Start(const std::string& path) const {
  Status started = launch_(platform::OpenCommand(path, family_, system_root_));
  if (!started.ok()) log::Line("Open:", path, started);
  return started;
}

Status MediaManager::StartInDictionary(const std::string& path) const {
  Status started = launch_(platform::ShowSelectedCommand(path, family_, system_root_));
  if (!started.ok()) log::Line("Show in folder:", path, started);
  return started;
}

void PauseDownloads(const MediaManager::Paused& paused) {
  std::vector<std::string> uuids = paused.lists;
  for (const rpc::MediaItem& item : paused.items) uuids.push_back(item.meta.uuid);
  GetStreamScheduler().PauseTasks(uuids);
  // A transfer asked to stop may still be writing its last piece: taking its
  // file waits for it to let go.
  const auto deadline = std::chrono::steady_clock::now() + kPauseWait;
  for (const rpc::MediaItem& item : paused.items) {
    if (item.meta.path.empty()) continue;
    // A download writes its unfinished file; a merge's parts and an earlier
    // engine's download, the path itself.
    for (const std::string& file : {UnfinishedPath(item.meta.path), item.meta.path}) {
      SinkClaim claim(file, [&] { return std::chrono::steady_clock::now() >= deadline; });
    }
  }
}

MediaManager& GetMediaManager() {
  static auto* manager = new MediaManager();
  return *manager;
}

std::vector<std::string> GetPaths(const std::vector<std::string>& uuids) {
  std::vector<std::string> paths;
  for (const Media& media : Fetch(uuids)) {
    for (const rpc::MediaItem& item : Flatten(media)) paths.push_back(item.meta.path);
  }
  for (const std::string& path : paths) log::Line(path);
  return paths;
}

std::string fixpath(const std::string& path) {
  if (Exists(path)) return path;
  const std::string segment = path + "_tmp/Seg_1.ts";
  if (Exists(segment)) return segment;
  // The file so far, while it is downloaded.
  if (Exists(UnfinishedPath(path))) return UnfinishedPath(path);
  return segment + ".mp4";
}

bool Available(const std::string& name, platform::OsFamily family) {
  std::error_code error;
  fs::file_status status =
      fs::status(ToPath(name + std::string(platform::ExecutableSuffix(family))), error);
  return !error && status.type() != fs::file_type::not_found;
}

}  // namespace strandway
