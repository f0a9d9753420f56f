/*
 * Keeps one picture of the engine's library, configuration and connection behind a single mutex,
 * and answers questions about it as JSON text or copied values. Load sets the starting picture,
 * Apply moves it forward push by push and tells which keys changed, and SetEngineConnected changes
 * the connection flag apart from both. The mutex is not recursive, so a method here must not call
 * another public one while it holds the lock.
 */
#include "web_library.h"

#include "library_json.h"
#include "library_tree.h"
#include "models/reserved_file.h"
#include "text_format.h"

namespace strandway::cli {

void WebLibrary::Load(const LibraryView& library, const std::optional<rpc::Configuration>& config) {
  std::lock_guard lock(mu_);
  library_ = library;
  // Figures gathered before this load are dropped with the old tracker; connected_ is left as it
  // was.
  tracker_ = TransferTracker();
  config_ = config;
}

std::vector<std::string> WebLibrary::Apply(const Push& push, Clock::time_point now) {
  std::vector<std::string> keys;
  std::lock_guard lock(mu_);
  if (const auto* lists = std::get_if<ListsPush>(&push)) {
    for (const rpc::MediaList& list : lists->lists) {
      // The old entry is looked up while library_ still holds the state before the push. Keys are
      // not made unique: two new lists A and B give kShapeKey, A, kShapeKey, B.
      const rpc::MediaList* before = library_.List(list.meta.uuid);
      if (!before || before->items != list.items) keys.push_back(kShapeKey);
      keys.push_back(list.meta.uuid);
    }
  } else if (const auto* items = std::get_if<ItemsPush>(&push)) {
    for (const rpc::MediaItem& item : items->items) {
      const rpc::MediaItem* before = library_.Item(item.meta.uuid);
      // A new item with parent P gives kShapeKey, P and its own identifier; a known one whose
      // status is unchanged gives only its own.
      if (!before) keys.push_back(kShapeKey);
      // A list shows how its entries stand.
      if (!item.meta.parent.empty() && (!before || before->status != item.status)) {
        keys.push_back(item.meta.parent);
      }
      keys.push_back(item.meta.uuid);
    }
  } else if (const auto* report = std::get_if<ReportPush>(&push)) {
    if (library_.Has(report->uuid)) keys.push_back(report->uuid);
  } else if (const auto* config = std::get_if<ConfigPush>(&push)) {
    config_ = config->config;
    keys.push_back(kConfigKey);
  }
  // Must come after the comparisons above: applied earlier, the push would be compared with itself
  // and no change would show.
  library_.Apply(push);
  tracker_.Apply(push, now);
  return keys;
}

void WebLibrary::SetEngineConnected(bool connected) {
  std::lock_guard lock(mu_);
  connected_ = connected;
}

bool WebLibrary::engine_connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string WebLibrary::LibraryJson(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  nlohmann::json answer = {
      {"engine", {{"connected", connected_}}},
      {"config", config_ ? ConfigJson(*config_) : nlohmann::json(nullptr)},
      {"records", RecordsJson(library_, tracker_, now)},
  };
  return JsonText(answer);
}

std::optional<std::string> WebLibrary::RecordJson(const std::string& uuid,
                                                  Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!InLibrary(library_, uuid)) return std::nullopt;
  // InLibrary walked the same lists up to the root.
  size_t depth = 0;
  // Counts the steps up to a record without a parent: one whose parent has none gets 1. The bound
  // of 64 ends the walk even if parents form a loop.
  for (const rpc::MediaMeta* meta = library_.Meta(uuid);
       meta && !meta->parent.empty() && depth < 64; meta = library_.Meta(meta->parent)) {
    ++depth;
  }
  // The qualifier is needed because the member of the same name hides the free function.
  return JsonText(cli::RecordJson(library_, tracker_, uuid, depth, now));
}

std::optional<rpc::Configuration> WebLibrary::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::vector<WebLibrary::Held> WebLibrary::HeldAtTop(
    const std::vector<std::string>& addresses) const {
  std::lock_guard lock(mu_);
  std::vector<Held> held;
  for (const std::string& address : addresses) {
    if (std::optional<std::string> uuid = TopLevelWithPage(library_, address)) {
      held.push_back(
          {address, *uuid, DisplayTitle(*library_.Meta(*uuid)), RecordStatusName(library_, *uuid)});
    }
  }
  return held;
}

std::vector<std::string> WebLibrary::Unknown(const std::vector<std::string>& uuids) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> unknown;
  for (const std::string& uuid : uuids) {
    if (!InLibrary(library_, uuid)) unknown.push_back(uuid);
  }
  return unknown;
}

std::optional<std::string> WebLibrary::FilePath(const std::string& uuid, bool thumbnail) const {
  rpc::MediaMeta meta;
  std::string movies;
  {
    // Copies are taken under the lock, so the path checks below run without holding up other
    // tasks.
    std::lock_guard lock(mu_);
    if (!InLibrary(library_, uuid) || !config_) return std::nullopt;
    meta = *library_.Meta(uuid);
    movies = config_->movie_path;
  }
  // A record's path is made of texts from the engine's callers: served only
  // inside the movie folder, or as the file the engine made for the record
  // (which stays its own after the movie folder moves), and a thumbnail
  // beside it.
  const std::string path = thumbnail ? meta.thumb_path : meta.path;
  if (path.empty()) return std::nullopt;
  const bool trusted = thumbnail ? ThumbnailTrusted(meta, movies) : FileTrusted(meta, movies);
  if (!trusted) return std::nullopt;
  return path;
}

}  // namespace strandway::cli
