#include "operations/streamer/plugin_streamer.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/task_group.h"
#include "models/media_database.h"
#include "models/media_paths.h"
#include "models/media_source.h"
#include "models/reserved_file.h"
#include "models/unfinished_file.h"
#include "operations/media_refresh.h"
#include "operations/stored_status.h"
#include "operations/streamer/stream_plugin_factory.h"
#include "utils/room_check.h"

namespace strandway {
namespace {

// The owner of every plug-in start task; never destroyed, as the process
// ends without waiting for downloads.
TaskGroup& StartTasks() {
  static auto* tasks = new TaskGroup();
  return *tasks;
}

// The bytes of the segments in the stream's segment folder beside `path`
// (the join's output copies them).
int64_t SegmentBytes(const std::string& path) {
  std::error_code error;
  int64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path + "_tmp", error)) {
    std::error_code ignored;
    if (entry.path().filename().string().rfind(kJoinOutputName, 0) == 0) continue;
    if (entry.is_regular_file(ignored)) {
      const uintmax_t size = entry.file_size(ignored);
      if (!ignored) bytes += static_cast<int64_t>(size);
    }
  }
  return bytes;
}

}  // namespace

PluginStreamer::PluginStreamer(std::shared_ptr<SharedMediaItem> media)
    : BaseStreamer(std::move(media)) {}

bool PluginStreamer::WaitForStartTasks(std::chrono::milliseconds bound) {
  return StartTasks().WaitIdle(bound);
}

void PluginStreamer::Start() {
  std::shared_ptr<PluginStreamer> self = weak_from_this().lock();
  if (!self) {
    log::Line("Plugin streamer not owned, not started:", GetUUID());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (starting_) {
      start_again_ = true;
      return;
    }
    starting_ = true;
    start_called_ = false;
    stop_after_start_ = false;
  }
  if (!StartTasks().Run([self] { self->RunStarts(); })) {
    std::lock_guard lock(mu_);
    starting_ = false;
  }
}

void PluginStreamer::Pause() {
  std::shared_ptr<StreamPlugin> plugin;
  {
    std::lock_guard lock(mu_);
    start_again_ = false;
    if (starting_ && !start_called_) {
      stop_after_start_ = true;
      return;
    }
    plugin = plugin_;
  }
  if (plugin) plugin->Stop(GetUUID());
}

void PluginStreamer::RunStarts() {
  for (;;) {
    startImpl();
    std::lock_guard lock(mu_);
    if (!std::exchange(start_again_, false)) {
      starting_ = false;
      return;
    }
    start_called_ = false;
    stop_after_start_ = false;
  }
}

void PluginStreamer::startImpl() {
  const std::string uuid = GetUUID();
  refreshOnce();
  // The record as the refresh saved it; the current one when it cannot be
  // read back.
  rpc::MediaItem record = *Media();
  Result<strandway::Media> stored = GetMediaDatabase().GetMedia(uuid);
  if (stored.ok()) {
    if (const auto* item = std::get_if<rpc::MediaItem>(&stored.value())) record = *item;
  }

  // The plug-in writes the file, and the segment folder beside it in the
  // same folder: neither may lie outside the movie folder, unless the file is
  // the one the engine made for the record.
  if (Status inside = CheckFileTrusted(record.meta, MovieFolder(), "The download file");
      !inside.ok()) {
    log::Line("Plugin task not started for", uuid + ":", inside.message());
    Refuse(inside.message());
    return;
  }

  // The plug-in reports the stream's whole length as it goes, estimated from
  // the segments it has; once one is known (on a start after an earlier run),
  // what it still needs is that less the segments on disk. A stream never
  // started has none, and is not checked.
  if (Status room = CheckRoomFor(record.meta.path, record.length - SegmentBytes(record.meta.path));
      !room.ok()) {
    log::Line("Plugin task not started for", uuid + ":", room.message());
    Refuse(room.message());
    return;
  }

  Result<std::shared_ptr<StreamPlugin>> made = GetStreamPluginFactory().GetPlugin(record.protocol);
  {
    std::lock_guard lock(mu_);
    plugin_ = made.ok() ? made.value() : nullptr;
  }
  if (!made.ok()) {
    log::Line("Plugin task not started for", uuid + ":", made.status().message());
    Refuse(made.status().message());
    return;
  }
  const std::shared_ptr<StreamPlugin>& plugin = made.value();
  plugin->Add(MediaToData(record));
  plugin->Start(uuid);
  bool stop;
  {
    std::lock_guard lock(mu_);
    start_called_ = true;
    stop = std::exchange(stop_after_start_, false);
  }
  // Paused while starting: the task must not be left running in the library.
  if (stop) plugin->Stop(uuid);
}

void PluginStreamer::refreshOnce() {
  log::Print("plugin task refreshOnce...");
  Status refreshed = RefreshMediaItemExpired(GetUUID());
  if (!refreshed.ok()) log::Print("refresh Once err:", refreshed);
}

void PluginStreamer::Refuse(const std::string& reason) {
  RecordFailure(GetUUID(), reason);
  // Not counted as downloading while the saved record is on its way.
  GetMedia()->SetStatus(rpc::DownloaderStatus::ERRORS);
}

}  // namespace strandway
