/*
 * Turns the library's records and the engine's configuration into JSON. A full listing walks down
 * from the root list, whose uuid is empty, and builds one object per record from three sources:
 * the library view, the tracker's live figures and the file system. The view and the tracker are
 * only read, and the caller's one `now` serves a whole listing, so its speeds and times left refer
 * to the same moment.
 */
#include "library_json.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "download_choice.h"
#include "library_tree.h"
#include "text_format.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;
using Json = nlohmann::json;

// Bounds both the walk down through lists and the climb up through parents.
constexpr size_t kMaxDepth = 64;

// Keeps a known 0 apart from an unknown value, which becomes null.
template <class T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void AddWithMembers(const LibraryView& library, const TransferTracker& tracker,
                    const std::string& uuid, size_t depth,
                    std::chrono::steady_clock::time_point now, std::set<std::string>* seen,
                    Json* out) {
  // The insert comes last, so a record turned away for its depth is not marked as seen and can
  // still be shown where a shallower list names it. It also ends cycles: with A naming B and B
  // naming A, the second A is skipped.
  if (uuid.empty() || !library.Has(uuid) || depth > kMaxDepth || !seen->insert(uuid).second) {
    return;
  }
  out->push_back(RecordJson(library, tracker, uuid, depth, now));
  if (const rpc::MediaList* list = library.List(uuid)) {
    for (const std::string& member : list->items) {
      AddWithMembers(library, tracker, member, depth + 1, now, seen, out);
    }
  }
}

}  // namespace

bool ThumbnailOnDisk(const std::string& path) {
  std::error_code error;
  // The overload with an error code makes a missing or unreadable path false instead of an
  // exception.
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

bool InLibrary(const LibraryView& library, const std::string& uuid) {
  std::string child = uuid;
  // Parents that form a cycle never reach the root; the bound ends the climb with false.
  for (size_t level = 0; level <= kMaxDepth; ++level) {
    const rpc::MediaMeta* meta = library.Meta(child);
    if (!meta || child.empty()) return false;
    if (!library.Names(meta->parent, child)) return false;
    if (meta->parent.empty()) return true;
    child = meta->parent;
  }
  return false;
}

Json RecordJson(const LibraryView& library, const TransferTracker& tracker, const std::string& uuid,
                size_t depth, std::chrono::steady_clock::time_point now) {
  const rpc::MediaMeta& meta = *library.Meta(uuid);
  TransferFigures figures = tracker.Figures(library, uuid, now);
  const rpc::MediaList* list = library.List(uuid);
  // The engine runs on this machine: a download that is not under way (or
  // has not reported yet) stands as its files on disk stand, after a
  // restart, a failure or a pause alike.
  if (const rpc::MediaItem* item = library.Item(uuid);
      item != nullptr && !Finished(item->status) &&
      (item->status != DownloaderStatus::DOWNLOADING || figures.bytes == 0)) {
    // With 5 MiB on disk of a 20 MiB length the fraction becomes 0.25; with no length known it
    // stays null, as the tracker's value was dropped.
    figures.bytes = ItemBytesOnDisk(*item, FileSizeOnDisk);
    figures.fraction.reset();
    if (figures.length > 0) figures.fraction = ShareOnDisk(figures.bytes, figures.length);
  }
  Json record = {
      {"id", uuid},
      {"parent", meta.parent},
      {"list", list != nullptr},
      {"depth", depth},
      {"title", DisplayTitle(meta)},
      {"page", meta.page},
      {"added", meta.time},
      {"resolving", figures.resolving},
      {"bytes", figures.bytes},
      {"length", figures.length},
      {"fraction", OrNull(figures.fraction)},
      {"speed", OrNull(figures.speed)},
      {"eta", OrNull(figures.eta_seconds)},
      {"error", figures.status == DownloaderStatus::ERRORS ? figures.error : std::string()},
      {"path", meta.path},
      {"thumbnail", ThumbnailOnDisk(meta.thumb_path)},
  };
  if (list) {
    const EntryTally tally = TallyEntries(library, uuid);
    record["status"] = ListStatusName(list->status, tally);
    record["choice"] = ChoiceText(list->settings);
    record["entries"] = {
        {"total", tally.total}, {"finished", tally.finished}, {"failed", tally.failed}};
    record["file"] = false;
  } else {
    // A known record that is not a list must be an item, as the pointer is not checked.
    const rpc::MediaItem& item = *library.Item(uuid);
    record["status"] = ShownStatus(item);
    record["choice"] = ChoiceText(item.settings);
    record["file"] = !meta.path.empty() && Finished(item.status);
  }
  return record;
}

Json RecordsJson(const LibraryView& library, const TransferTracker& tracker,
                 std::chrono::steady_clock::time_point now) {
  // An explicit array, so that an empty library gives [] and not null.
  Json records = Json::array();
  const rpc::MediaList* root = library.List("");
  if (!root) return records;
  std::set<std::string> seen;
  // The engine files new records at the end of the root list.
  for (auto it = root->items.rbegin(); it != root->items.rend(); ++it) {
    AddWithMembers(library, tracker, *it, 0, now, &seen, &records);
  }
  return records;
}

std::string JsonText(const Json& json) {
  // The default error handler would throw on bytes that are not UTF-8.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ConfigJson(const rpc::Configuration& config) {
  return {{"movie_folder", config.movie_path},
          {"max_downloads", config.max_downloads},
          {"output_format", config.output_format},
          {"max_height", config.max_height}};
}

}  // namespace strandway::cli
