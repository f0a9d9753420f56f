#include "operations/stream_scheduler.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "base/log.h"
#include "models/media_database.h"
#include "models/media_flatten.h"
#include "operations/refresh_requests.h"
#include "operations/stored_status.h"
#include "operations/streamer/lazy_streamer.h"
#include "operations/streamer/streamer_factory.h"
#include "utils/platform/file_space.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;

bool IsItemIn(const Media& stored, std::initializer_list<DownloaderStatus::type> statuses) {
  return !IsList(stored) && StatusIn(stored, statuses);
}

// A lazy streamer that has not made its concrete streamer yet: its first
// start may be waiting for the record to be resolved.
bool WaitsForItsRecord(Streamer& streamer) {
  auto* lazy = dynamic_cast<LazyStreamer*>(&streamer);
  return lazy != nullptr && !lazy->Delegating();
}

}  // namespace

StreamScheduler::Entry::Entry(std::shared_ptr<Streamer> queued)
    : streamer(std::move(queued)), uuid(streamer->GetUUID()), media(streamer->GetMedia()) {}

StreamScheduler::~StreamScheduler() { EndPasses(); }

Status StreamScheduler::Serve() {
  GetMediaDatabase().RegistObserver(this);
  return Status();
}

void StreamScheduler::Stop() {
  GetMediaDatabase().UnregistObserver(this);
  {
    std::lock_guard runner(runner_mu_);
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // The pauses also end a lazy streamer's wait inside the pass in progress.
  StopAllTasks();
  EndPasses();
}

void StreamScheduler::StopStarting() { EndPasses(); }

void StreamScheduler::Notify(const Event& event) {
  const auto* medias = std::get_if<std::vector<Media>>(&event.Data);
  if (medias == nullptr) return;
  if (event.Type == events::kMediaAdd) {
    // Records added inside a list are reached through their list.
    std::vector<std::string> uuids;
    for (const Media& media : *medias) {
      const rpc::MediaMeta* meta = GetMeta(media);
      if (meta != nullptr && meta->parent == MediaDatabase::RootId()) uuids.push_back(meta->uuid);
    }
    log::Line("StreamScheduler AddTasks() auto called with id: ", uuids);
    AddTasks(uuids);
  } else if (event.Type == events::kMediaRemove) {
    std::vector<std::string> queued;
    {
      std::lock_guard lock(mu_);
      for (const EntryPtr& entry : streamers_) {
        if (!entry->withdrawn) queued.push_back(entry->uuid);
      }
    }
    bool dropped = false;
    for (const std::string& uuid : queued) {
      if (GetMediaDatabase().HasMedia(uuid)) continue;
      log::Line("Pause non exist stream:", uuid);
      pauseStreamer(uuid);
      dropped = true;
    }
    // A dropped download leaves room that no saved record may announce.
    if (dropped) RequestSchedule();
  } else if (event.Type == events::kMediaUpdate) {
    for (const Media& media : *medias) {
      if (const auto* list = std::get_if<rpc::MediaList>(&media)) {
        removeStreamer(list->meta.uuid);
      } else if (const auto* item = std::get_if<rpc::MediaItem>(&media)) {
        updateStream(*item);
        handleStatusChanged(*item);
      }
    }
    RequestSchedule();
  }
}

std::vector<rpc::MediaItem> StreamScheduler::tasksToMediaItems(
    const std::vector<std::string>& uuids) {
  std::vector<rpc::MediaItem> items;
  for (const std::string& uuid : uuids) {
    Result<Media> media = GetMediaDatabase().GetMedia(uuid);
    if (!media.ok()) continue;
    std::vector<rpc::MediaItem> below = Flatten(media.value());
    items.insert(items.end(), std::make_move_iterator(below.begin()),
                 std::make_move_iterator(below.end()));
  }
  return items;
}

void StreamScheduler::AddTasks(const std::vector<std::string>& uuids) {
  for (const rpc::MediaItem& item : tasksToMediaItems(uuids)) {
    // A running download is queued already; storing it as PENDING would take
    // it out of the count while it goes on.
    if (isDownloading(item.meta.uuid)) continue;
    SetStoredStatus(item.meta.uuid, DownloaderStatus::PENDING, [](const Media& stored) {
      return !IsList(stored) &&
             !StatusIn(stored, {DownloaderStatus::FINISHED, DownloaderStatus::CONVERTED});
    });
  }
  SetListStatuses(uuids, DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING);
}

void StreamScheduler::StartTasks(const std::vector<std::string>& uuids) {
  Insertion insertion = insertTasks(uuids);
  pauseExceeds(insertion);
  // A record whose resolution failed is resolved again now: its start either
  // downloads it or ends it ERRORS again with the reason.
  for (const std::string& uuid : insertion.to_resolve) RequestRefresh(uuid);
  RequestSchedule();
}

StreamScheduler::Insertion StreamScheduler::insertTasks(const std::vector<std::string>& uuids) {
  std::vector<rpc::MediaItem> items = tasksToMediaItems(uuids);
  // Streamers for the items without one, made before the queue is locked:
  // the concrete one for a resolved item, a lazy one for an item not
  // resolved yet, which has no protocol to choose by. A resolved item the
  // factory has no streamer for is still stored as PENDING below, and so
  // queued at the back with a lazy streamer.
  std::map<std::string, std::shared_ptr<Streamer>> made;
  Insertion insertion;
  for (const rpc::MediaItem& item : items) {
    const std::string& uuid = item.meta.uuid;
    if (IsDone(item.status) || made.count(uuid) > 0) continue;
    const bool resolved = IsParsed(item);
    if (!resolved && item.status == DownloaderStatus::ERRORS) insertion.to_resolve.push_back(uuid);
    {
      std::lock_guard lock(mu_);
      if (FindLocked(uuid)) continue;
    }
    rpc::MediaItem pending = item;
    pending.status = DownloaderStatus::PENDING;
    auto record = std::make_shared<SharedMediaItem>(std::move(pending));
    if (!resolved) {
      made[uuid] = std::make_shared<LazyStreamer>(std::move(record));
      continue;
    }
    Result<std::shared_ptr<Streamer>> streamer = GetStreamerFactory().GetStreamer(record);
    if (streamer.ok()) made[uuid] = std::move(streamer).value();
  }
  std::map<std::string, EntryPtr> entries;
  for (auto& [uuid, streamer] : made) entries[uuid] = std::make_shared<Entry>(streamer);

  int inserted = static_cast<int>(items.size());
  std::vector<std::string> to_store;  // last item first
  size_t front = 0;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // From the last to the first: the first item ends up at the front.
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      const std::string& uuid = item->meta.uuid;
      if (IsDone(item->status)) {
        --inserted;
        continue;
      }
      if (EntryPtr queued = FindLocked(uuid)) {
        if (queued->media->GetStatus() == DownloaderStatus::DOWNLOADING) {
          --inserted;
          continue;
        }
        queued->media->SetStatus(DownloaderStatus::PENDING);
        queued->asked_now = true;
        EraseLocked(queued);
        streamers_.insert(streamers_.begin(), queued);
        ++front;
        lines.push_back("Task is moved to front " + uuid);
      } else if (auto entry = entries.find(uuid); entry != entries.end()) {
        entry->second->asked_now = true;
        streamers_.insert(streamers_.begin(), entry->second);
        entries.erase(entry);
        ++front;
        lines.push_back("Task is inserted to front " + uuid);
      }
      to_store.push_back(uuid);
    }
  }
  for (const std::string& line : lines) log::Line(line);
  // The entries are in the queue now, and a pass may start one before its
  // PENDING is stored: a record stored DOWNLOADING by then keeps that, or
  // its download's end would find it PENDING and be ignored, leaving it
  // queued for ever with its file whole.
  for (auto uuid = to_store.rbegin(); uuid != to_store.rend(); ++uuid) {
    SetStoredStatus(*uuid, DownloaderStatus::PENDING, [](const Media& stored) {
      return !IsList(stored) && !IsDone(GetStatus(stored)) &&
             GetStatus(stored) != DownloaderStatus::DOWNLOADING;
    });
  }
  insertion.inserted = inserted;
  insertion.front = front;
  return insertion;
}

void StreamScheduler::pauseExceeds(const Insertion& insertion) {
  std::vector<EntryPtr> downloading;
  {
    std::lock_guard lock(mu_);
    downloading = FilterLocked(DownloaderStatus::DOWNLOADING);
  }
  int64_t exceeds = int64_t{insertion.inserted} + static_cast<int64_t>(downloading.size()) -
                    MaxDownloadingStreamers();
  size_t behind_front = insertion.front;
  for (const EntryPtr& entry : downloading) {
    if (exceeds < 1) break;
    --exceeds;
    // Made to wait, not paused by the user: stored PENDING and stopped now,
    // so that the pass that follows never runs more downloads than the
    // limit, it waits first in line behind the items started, and resumes
    // when a place frees. One that has ended meanwhile makes room by itself.
    if (!PauseOne(entry)) continue;
    std::lock_guard lock(mu_);
    if (entry->withdrawn) continue;
    EraseLocked(entry);
    streamers_.insert(
        streamers_.begin() + static_cast<std::ptrdiff_t>(std::min(behind_front, streamers_.size())),
        entry);
    ++behind_front;
  }
}

void StreamScheduler::PauseTasks(const std::vector<std::string>& uuids) {
  std::vector<rpc::MediaItem> items = tasksToMediaItems(uuids);
  // Stored first, so that a PENDING save of the same item that is not
  // written yet is written as PAUSE and queues nothing anew.
  for (const rpc::MediaItem& item : items) {
    SetStoredStatus(item.meta.uuid, DownloaderStatus::PAUSE, [](const Media& stored) {
      return !IsList(stored) &&
             !StatusIn(stored, {DownloaderStatus::FINISHED, DownloaderStatus::CONVERTED});
    });
  }
  for (const rpc::MediaItem& item : items) pauseStreamer(item.meta.uuid);
  log::Line("PauseTasks(uuids []string)");
  SetListStatuses(uuids, DownloaderStatus::PAUSE, DownloaderStatus::PAUSE);
}

void StreamScheduler::StopAllTasks() {
  std::vector<EntryPtr> all;
  {
    std::lock_guard lock(mu_);
    all.swap(streamers_);
    for (const EntryPtr& entry : all) entry->withdrawn = true;
  }
  for (const EntryPtr& entry : all) entry->streamer->Pause();

  Result<Media> root = GetMediaDatabase().GetMedia(MediaDatabase::RootId());
  if (!root.ok()) return;
  const auto* root_list = std::get_if<rpc::MediaList>(&root.value());
  if (root_list == nullptr) return;
  for (const std::string& member : root_list->items) {
    SetStoredStatus(member, DownloaderStatus::PAUSE,
                    [](const Media& stored) { return IsList(stored); });
  }
}

void StreamScheduler::SetListStatuses(const std::vector<std::string>& uuids,
                                      DownloaderStatus::type list_status,
                                      DownloaderStatus::type sub_list_status) {
  auto unfinished_list = [](const Media& stored) {
    return IsList(stored) && GetStatus(stored) != DownloaderStatus::FINISHED;
  };
  for (const std::string& uuid : uuids) {
    Result<Media> media = GetMediaDatabase().GetMedia(uuid);
    if (!media.ok()) continue;
    const auto* list = std::get_if<rpc::MediaList>(&media.value());
    if (list == nullptr) continue;
    SetStoredStatus(uuid, list_status, unfinished_list);
    for (const std::string& member : list->items) {
      SetStoredStatus(member, sub_list_status, unfinished_list);
    }
  }
}

void StreamScheduler::handleStatusChanged(const rpc::MediaItem& item) {
  const std::string& uuid = item.meta.uuid;
  switch (item.status) {
    case DownloaderStatus::PENDING: {
      {
        std::lock_guard lock(mu_);
        if (FindLocked(uuid)) break;
      }
      auto lazy = std::make_shared<Entry>(
          std::make_shared<LazyStreamer>(std::make_shared<SharedMediaItem>(item)));
      std::lock_guard lock(mu_);
      if (!FindLocked(uuid)) streamers_.push_back(std::move(lazy));
      break;
    }
    case DownloaderStatus::PAUSE:
      pauseStreamer(uuid);
      break;
    case DownloaderStatus::DOWNLOADING:
      updateStreamStatus(uuid, DownloaderStatus::DOWNLOADING);
      break;
    case DownloaderStatus::FINISHED:
    case DownloaderStatus::CONVERTED:
    case DownloaderStatus::ERRORS:
      removeStreamer(uuid);
      if (item.status == DownloaderStatus::ERRORS) noteFullFileSystem(item);
      break;
    default:
      break;
  }
}

void StreamScheduler::noteFullFileSystem(const rpc::MediaItem& item) {
  // A download that filled its disk: the ones queued for the same file
  // system would only fill it in their turn.
  auto error = item.meta.extend_info.find("error");
  if (error == item.meta.extend_info.end() || !SaysDiskFull(error->second)) return;
  if (item.meta.path.empty()) return;
  std::optional<platform::FileSystemRoom> room = platform::RoomAt(item.meta.path);
  if (!room) return;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = full_file_systems_.insert(room->id).second;
  }
  if (first) {
    log::Line("The file system of", item.meta.path,
              "is full: downloads into it wait until it has room again");
  }
}

void StreamScheduler::updateStream(const rpc::MediaItem& item) {
  EntryPtr entry;
  {
    std::lock_guard lock(mu_);
    entry = FindLocked(item.meta.uuid);
  }
  if (entry) entry->streamer->SetMedia(item);
}

void StreamScheduler::updateStreamStatus(const std::string& uuid, DownloaderStatus::type status) {
  std::lock_guard lock(mu_);
  if (EntryPtr entry = FindLocked(uuid)) entry->media->SetStatus(status);
}

void StreamScheduler::pauseStreamer(const std::string& uuid) {
  EntryPtr entry;
  {
    std::lock_guard lock(mu_);
    entry = FindLocked(uuid);
  }
  if (entry) PauseAndDrop(entry);
}

void StreamScheduler::PauseAndDrop(const EntryPtr& entry) {
  {
    std::lock_guard lock(mu_);
    if (entry->withdrawn) return;
    // Still counted while it downloads, but no pass starts or pauses it.
    entry->withdrawn = true;
  }
  entry->streamer->Pause();
  std::lock_guard lock(mu_);
  EraseLocked(entry);
}

void StreamScheduler::removeStreamer(const std::string& uuid) {
  EntryPtr entry;
  {
    std::lock_guard lock(mu_);
    entry = FindLocked(uuid);
    if (!entry) return;
    entry->withdrawn = true;
    EraseLocked(entry);
  }
  // A first start still waiting for the record to be resolved ends now:
  // otherwise, finding the record resolved again at its next look, it would
  // download it beside the streamer that a later start makes for it.
  if (WaitsForItsRecord(*entry->streamer)) entry->streamer->Pause();
}

bool StreamScheduler::isDownloading(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  EntryPtr entry = FindLocked(uuid);
  return entry && entry->media->GetStatus() == DownloaderStatus::DOWNLOADING;
}

StreamScheduler::EntryPtr StreamScheduler::FindLocked(const std::string& uuid) const {
  for (const EntryPtr& entry : streamers_) {
    if (!entry->withdrawn && entry->uuid == uuid) return entry;
  }
  return nullptr;
}

void StreamScheduler::EraseLocked(const EntryPtr& entry) {
  auto found = std::find(streamers_.begin(), streamers_.end(), entry);
  if (found != streamers_.end()) streamers_.erase(found);
}

std::vector<StreamScheduler::EntryPtr> StreamScheduler::FilterLocked(
    DownloaderStatus::type status) const {
  std::vector<EntryPtr> found;
  for (const EntryPtr& entry : streamers_) {
    if (!entry->withdrawn && entry->media->GetStatus() == status) found.push_back(entry);
  }
  return found;
}

void StreamScheduler::Schedule() {
  std::lock_guard turn(schedule_turn_);
  const int32_t limit = MaxDownloadingStreamers();
  // One candidate at a time, each chosen from the queue as it is then: a
  // start may take long, and the queue changes meanwhile. Each entry is
  // tried once per pass.
  std::set<EntryPtr> tried;
  for (;;) {
    EntryPtr next;
    {
      std::lock_guard lock(mu_);
      // Withdrawn downloads still run until their pause has been sent.
      int64_t downloading = 0;
      for (const EntryPtr& entry : streamers_) {
        if (entry->media->GetStatus() == DownloaderStatus::DOWNLOADING) ++downloading;
      }
      if (stopped_ || downloading >= limit) break;
      for (const EntryPtr& entry : FilterLocked(DownloaderStatus::PENDING)) {
        if (tried.count(entry) == 0) {
          next = entry;
          break;
        }
      }
    }
    if (!next) break;
    tried.insert(next);
    if (WaitsForRoom(next)) continue;
    StartOne(next);
  }
  // More downloads than the limit (it was lowered): the front-most wait again.
  std::vector<EntryPtr> excess;
  {
    std::lock_guard lock(mu_);
    excess = FilterLocked(DownloaderStatus::DOWNLOADING);
    excess.resize(excess.size() > static_cast<size_t>(std::max(limit, 0))
                      ? excess.size() - static_cast<size_t>(std::max(limit, 0))
                      : 0);
  }
  for (const EntryPtr& entry : excess) PauseOne(entry);
}

bool StreamScheduler::WaitsForRoom(const EntryPtr& entry) {
  {
    std::lock_guard lock(mu_);
    if (full_file_systems_.empty() || entry->asked_now) return false;
  }
  const std::string path = entry->media->Get()->meta.path;
  if (path.empty()) return false;  // not resolved yet: its start finds out
  std::optional<platform::FileSystemRoom> room = platform::RoomAt(path);
  if (!room) return false;
  {
    std::lock_guard lock(mu_);
    if (full_file_systems_.count(room->id) == 0) return false;
    if (room->available < kRoomToStartDownloads) return true;
    full_file_systems_.erase(room->id);
  }
  log::Line("The file system of", path, "has room again: downloads into it start");
  return false;
}

void StreamScheduler::StartOne(const EntryPtr& entry) {
  // Stored as DOWNLOADING before it starts, so that its reports are taken
  // and no later pass counts it out or starts it again; a lazy streamer
  // waiting for its record to be resolved counts as well, so that the limit
  // stays exact. A record that is no longer PENDING in the library (paused,
  // removed, ...) is not started.
  if (!SetStoredStatus(entry->uuid, DownloaderStatus::DOWNLOADING, [](const Media& stored) {
        return IsItemIn(stored, {DownloaderStatus::PENDING, DownloaderStatus::DOWNLOADING});
      })) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (entry->withdrawn) return;
    // The saved record follows in "media.update"; every copy published
    // before it has reached the shared record by now, so none overwrites
    // this.
    if (entry->media->GetStatus() == DownloaderStatus::PENDING) {
      entry->media->SetStatus(DownloaderStatus::DOWNLOADING);
    }
  }
  entry->streamer->Start();
  bool withdrawn;
  {
    std::lock_guard lock(mu_);
    withdrawn = entry->withdrawn;
  }
  // Dropped while it was starting: the pause may have come before the start.
  if (withdrawn) entry->streamer->Pause();
}

bool StreamScheduler::PauseOne(const EntryPtr& entry) {
  if (!SetStoredStatus(entry->uuid, DownloaderStatus::PENDING, [](const Media& stored) {
        return IsItemIn(stored, {DownloaderStatus::DOWNLOADING});
      })) {
    return false;
  }
  entry->streamer->Pause();
  std::lock_guard lock(mu_);
  if (!entry->withdrawn && entry->media->GetStatus() == DownloaderStatus::DOWNLOADING) {
    entry->media->SetStatus(DownloaderStatus::PENDING);
  }
  return true;
}

void StreamScheduler::RequestSchedule() {
  std::lock_guard lock(runner_mu_);
  if (stopped_) return;
  pass_requested_ = true;
  runner_changed_.notify_all();
  if (runner_.joinable()) return;
  try {
    runner_ = std::thread(&StreamScheduler::RunPasses, this);
  } catch (const std::exception& e) {
    log::Line("Scheduling task not started:", e.what());
    pass_requested_ = false;
  }
}

void StreamScheduler::RunPasses() {
  std::unique_lock lock(runner_mu_);
  for (;;) {
    runner_changed_.wait(lock, [&] { return pass_requested_ || stopped_; });
    if (stopped_) break;
    // Every request made up to here is served by this one pass.
    pass_requested_ = false;
    pass_running_ = true;
    lock.unlock();
    try {
      Schedule();
    } catch (const std::exception& e) {
      log::Line("Scheduling pass failed:", e.what());
    }
    lock.lock();
    pass_running_ = false;
    runner_changed_.notify_all();
  }
  pass_requested_ = false;
  runner_changed_.notify_all();
}

void StreamScheduler::EndPasses() {
  std::thread runner;
  {
    std::lock_guard lock(runner_mu_);
    stopped_ = true;
    runner_changed_.notify_all();
    runner = std::move(runner_);
  }
  // Not bounded by a time: a pass ends once its streamer calls return, and
  // none of them waits long (a start that waits for its record waits on a
  // task of its own).
  if (runner.joinable()) runner.join();
}

bool StreamScheduler::WaitUntilIdle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(runner_mu_);
  return runner_changed_.wait_for(lock, bound, [&] { return !pass_requested_ && !pass_running_; });
}

void StreamScheduler::SetMaxDownloadingStreamers(int32_t limit) {
  max_downloading_streamers_.store(limit);
  RequestSchedule();
}

std::vector<std::shared_ptr<Streamer>> StreamScheduler::Streamers() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Streamer>> streamers;
  for (const EntryPtr& entry : streamers_) streamers.push_back(entry->streamer);
  return streamers;
}

int32_t DownloadLimit(int64_t max_downloads) {
  if (max_downloads < 1) return kDefaultMaxDownloads;
  return static_cast<int32_t>(
      std::min<int64_t>(max_downloads, std::numeric_limits<int32_t>::max()));
}

StreamScheduler& GetStreamScheduler() {
  static auto* scheduler = new StreamScheduler();
  return *scheduler;
}

}  // namespace strandway
