#include "addition_tracker.h"

#include <algorithm>

#include "text_format.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;

// The engine stores a new record at once; one that has not come in this
// long never will. Resolving a page takes minutes at most (yt-dlp's bound).
constexpr auto kRecordBound = std::chrono::minutes(2);
constexpr auto kResolveBound = std::chrono::minutes(10);

}  // namespace

void AdditionTracker::Expect(const std::string& url, const std::string& format,
                             const LibraryView& library, Clock::time_point now,
                             int32_t max_height) {
  Addition addition{url, format, max_height, now, {}, ""};
  for (const std::string& uuid : library.Reachable()) {
    const rpc::MediaMeta* meta = library.Meta(uuid);
    if (meta && meta->page == url) addition.existing.insert(uuid);
  }
  // Records that other additions of the same page took.
  for (const Addition& other : pending_) {
    if (other.url == url && !other.uuid.empty()) addition.existing.insert(other.uuid);
  }
  pending_.push_back(std::move(addition));
}

std::vector<AdditionTracker::Call> AdditionTracker::Observe(const Push& push,
                                                            const LibraryView& library,
                                                            Clock::time_point now) {
  std::vector<Call> calls;
  if (const auto* items = std::get_if<ItemsPush>(&push)) {
    for (const rpc::MediaItem& item : items->items) {
      const bool taken = std::any_of(pending_.begin(), pending_.end(),
                                     [&](const Addition& a) { return a.uuid == item.meta.uuid; });
      if (taken) continue;
      for (Addition& addition : pending_) {
        if (!addition.uuid.empty() || addition.url != item.meta.page ||
            addition.existing.count(item.meta.uuid)) {
          continue;
        }
        addition.uuid = item.meta.uuid;
        // In this order on one connection: the page is resolved with the
        // format in place.
        calls.push_back(
            {Call::Kind::kSettings, addition.uuid, addition.format, addition.max_height});
        calls.push_back({Call::Kind::kRefresh, addition.uuid, ""});
        break;
      }
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    bool done = false;
    if (now - it->since > kResolveBound) {
      done = true;
    } else if (it->uuid.empty()) {
      done = now - it->since > kRecordBound;
    } else if (library.List(it->uuid)) {
      calls.push_back({Call::Kind::kQueue, it->uuid, ""});
      done = true;
    } else if (const rpc::MediaItem* item = library.Item(it->uuid)) {
      if (item->status == DownloaderStatus::ERRORS) {
        done = true;
      } else if (Resolved(*item)) {
        // A resolved top-level item takes the root list's status: one that
        // is not queued yet (or done) is queued here.
        if (item->status == DownloaderStatus::STOP || item->status == DownloaderStatus::PAUSE) {
          calls.push_back({Call::Kind::kQueue, it->uuid, ""});
        }
        done = true;
      }
    }
    it = done ? pending_.erase(it) : std::next(it);
  }
  return calls;
}

}  // namespace strandway::cli
