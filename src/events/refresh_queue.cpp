#include "events/refresh_queue.h"

#include <exception>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "models/media.h"
#include "models/media_database.h"

namespace strandway {
namespace {

// The identifier of the top-level record above the batch's first record:
// the walk goes up the parents until a record in the root list, or until a
// record cannot be read (the last one read counts; an unknown first record
// is its own top). A chain that comes back to a record already passed ends
// there.
std::string TopLevelOf(const std::vector<std::string>& uuids, bool log_levels) {
  MediaDatabase& db = GetMediaDatabase();
  std::string top = uuids.front();
  std::unordered_set<std::string> passed;
  Result<Media> record = db.GetMedia(top);
  for (int level = 0; record.ok();) {
    top = GetUUID(record.value());
    const rpc::MediaMeta* meta = GetMeta(record.value());
    if (meta == nullptr || meta->parent.empty() || !passed.insert(top).second) break;
    record = db.GetMedia(meta->parent);
    ++level;
    if (log_levels) log::Line("level:", level);
  }
  return top;
}

}  // namespace

RefreshQueue::RefreshQueue(Batch refresh_media, Batch refresh_thumbnails, size_t capacity)
    : refresh_media_(std::move(refresh_media)),
      refresh_thumbnails_(std::move(refresh_thumbnails)),
      queue_(capacity),
      dispatcher_(&RefreshQueue::handleRefresh, this) {}

RefreshQueue::~RefreshQueue() { Stop(); }

bool RefreshQueue::Put(RefreshEvent event) {
  const bool media = event.Event == events::kRefreshMedia;
  std::vector<std::string> uuids;
  if (media) {
    uuids = event.Uuids;
    std::lock_guard lock(mu_);
    for (const std::string& uuid : uuids) ++media_pending_[uuid];
  }
  if (queue_.Send(std::move(event))) return true;
  Settle(uuids);
  return false;
}

bool RefreshQueue::PutUnlessPending(const std::string& uuid) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || media_pending_.count(uuid) > 0) return false;
    // Counted before it is queued, so that a second request meanwhile sees it.
    ++media_pending_[uuid];
  }
  log::Line("RefreshMedias() asked by the engine for id:", uuid);
  if (queue_.Send(RefreshEvent{std::string(events::kRefreshMedia), {uuid}})) return true;
  Settle({uuid});
  return false;
}

bool RefreshQueue::Pending(const std::string& uuid) {
  std::lock_guard lock(mu_);
  return media_pending_.count(uuid) > 0;
}

void RefreshQueue::Settle(const std::vector<std::string>& uuids) {
  std::lock_guard lock(mu_);
  for (const std::string& uuid : uuids) {
    auto pending = media_pending_.find(uuid);
    if (pending != media_pending_.end() && --pending->second <= 0) media_pending_.erase(pending);
  }
}

void RefreshQueue::Stop() {
  queue_.Close();
  if (dispatcher_.joinable()) dispatcher_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Gates* gates : {&refreshByTask, &refreshThumbnailByTask}) {
      for (auto& [top, gate] : *gates) {
        if (gate.worker.joinable()) workers.push_back(std::move(gate.worker));
      }
    }
  }
  for (std::thread& worker : workers) worker.join();
}

void RefreshQueue::handleRefresh() {
  while (std::optional<RefreshEvent> event = queue_.Receive()) {
    const bool media = event->Event == events::kRefreshMedia;
    if (!media && event->Event != events::kRefreshThumbnail) continue;
    if (event->Uuids.empty()) {
      log::Line("Refresh request without any media id dropped:", event->Event);
      continue;
    }
    if (media) {
      std::string top = getRefreshChanel(event->Uuids);
      Admit(refreshByTask, top, std::move(event->Uuids), refresh_media_);
    } else {
      std::string top = getRefreshThumbnailChanel(event->Uuids);
      Admit(refreshThumbnailByTask, top, std::move(event->Uuids), refresh_thumbnails_);
    }
  }
}

std::string RefreshQueue::getRefreshChanel(const std::vector<std::string>& uuids) {
  log::Line("Get the top:", uuids);
  return TopLevelOf(uuids, /*log_levels=*/true);
}

std::string RefreshQueue::getRefreshThumbnailChanel(const std::vector<std::string>& uuids) {
  return TopLevelOf(uuids, /*log_levels=*/false);
}

void RefreshQueue::Admit(Gates& gates, const std::string& top, std::vector<std::string> uuids,
                         const Batch& run) {
  std::thread finished;
  Gate* gate = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // nothing is waited for any more
    gate = &gates[top];     // map nodes never move: the address stays valid
    gate->waiting.push_back(std::move(uuids));
    if (gate->running) return;
    gate->running = true;
    finished = std::move(gate->worker);
  }
  // The gate's previous task has run out of work and is ending.
  if (finished.joinable()) finished.join();
  std::lock_guard lock(mu_);
  gate->worker = std::thread(&RefreshQueue::RunGate, this, std::ref(*gate), std::cref(run));
}

void RefreshQueue::RunGate(Gate& gate, const Batch& run) {
  for (;;) {
    std::vector<std::string> uuids;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || gate.waiting.empty()) {
        gate.running = false;
        return;
      }
      uuids = std::move(gate.waiting.front());
      gate.waiting.pop_front();
    }
    try {
      run(uuids);
    } catch (const std::exception& e) {
      log::Line("Refresh of", uuids, "failed:", e.what());
    }
    if (&run == &refresh_media_) Settle(uuids);
  }
}

}  // namespace strandway
