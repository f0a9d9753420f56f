#include "operations/streamer/lazy_streamer.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/task_thread.h"
#include "base/timings.h"
#include "models/media_database.h"
#include "operations/refresh_requests.h"
#include "operations/stored_status.h"
#include "operations/streamer/streamer_factory.h"
#include "utils/paths.h"

namespace strandway {

using rpc::DownloaderStatus;

LazyStreamer::LazyStreamer(std::shared_ptr<SharedMediaItem> media) : media_(std::move(media)) {}

LazyStreamer::~LazyStreamer() { ReleaseTaskThread(waiter_); }

std::shared_ptr<Streamer> LazyStreamer::Implement() const {
  std::lock_guard lock(mu_);
  return implement_;
}

bool LazyStreamer::Delegating() const { return Implement() != nullptr; }

bool LazyStreamer::Starting() const {
  std::lock_guard lock(mu_);
  return starting_;
}

bool LazyStreamer::WaitUntilSettled(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return !starting_; });
}

std::shared_ptr<SharedMediaItem> LazyStreamer::GetMedia() const {
  std::shared_ptr<Streamer> implement = Implement();
  return implement ? implement->GetMedia() : media_;
}

std::string LazyStreamer::GetUUID() const {
  std::shared_ptr<Streamer> implement = Implement();
  return implement ? implement->GetUUID() : media_->GetUUID();
}

void LazyStreamer::SetMedia(const rpc::MediaItem& item) {
  std::shared_ptr<Streamer> implement = Implement();
  if (implement) {
    implement->SetMedia(item);
    return;
  }
  media_->Set(item);
  std::lock_guard lock(mu_);
  media_handed_over_ = true;
  changed_.notify_all();
}

void LazyStreamer::Pause() {
  std::shared_ptr<Streamer> implement;
  {
    std::lock_guard lock(mu_);
    implement = implement_;
    if (!implement && starting_) {
      pause_requested_ = true;
      start_again_ = false;
      changed_.notify_all();
    }
  }
  if (implement) implement->Pause();
}

void LazyStreamer::Start() {
  std::shared_ptr<Streamer> implement;
  std::thread finished;
  bool wait = false;
  {
    std::lock_guard lock(mu_);
    implement = implement_;
    if (!implement) {
      if (starting_) {
        start_again_ = true;
        return;
      }
      starting_ = true;
      // A pause asked for before this start belongs to an earlier one.
      pause_requested_ = false;
      wait = !IsParsed(*media_->Get());
      if (wait) finished = std::move(waiter_);
    }
  }
  if (implement) {
    implement->Start();
    return;
  }
  if (!wait) {
    RunFirstStart();
    return;
  }
  // The previous waiting task has ended its start and touches nothing more.
  if (finished.joinable()) finished.join();
  std::lock_guard lock(mu_);
  try {
    waiter_ = std::thread([self = shared_from_this()] { self->RunFirstStart(); });
  } catch (const std::system_error& e) {
    log::Line("Waiting task not started for", media_->GetUUID() + ":", e.what());
    starting_ = false;
    changed_.notify_all();
  }
}

void LazyStreamer::RunFirstStart() {
  for (;;) {
    StartFirst();
    std::unique_lock lock(mu_);
    if (std::exchange(start_again_, false) && !implement_) {
      // A start asked for while this one ran, which has ended without a
      // streamer: the item may have been saved anew since (a refresh after
      // a refusal), and the scheduler counts it as started.
      pause_requested_ = false;
      if (IsParsed(*media_->Get()) || waiter_.get_id() == std::this_thread::get_id()) continue;
      // A wait for the record does not run on the caller's task.
      starting_ = false;
      changed_.notify_all();
      lock.unlock();
      Start();
      return;
    }
    starting_ = false;
    changed_.notify_all();
    return;
  }
}

void LazyStreamer::StartFirst() {
  if (!prepareStart()) return;
  const std::string protocol = media_->Get()->protocol;
  if (protocol == "rtmp" || protocol == "rtmpe") {
    Refuse(kRtmpRefusal);
    return;
  }
  Result<std::shared_ptr<Streamer>> made = GetStreamerFactory().GetStreamer(media_);
  if (!made.ok()) {
    std::string reason = made.status().message();
    log::Line("Streamer not started for", media_->GetUUID() + ":",
              reason.substr(0, reason.find_last_not_of('\n') + 1));
    Refuse(reason);
    return;
  }
  {
    std::lock_guard lock(mu_);
    implement_ = made.value();
    // Paused while the streamer was being made: it stays unstarted.
    if (std::exchange(pause_requested_, false)) return;
  }
  made.value()->Start();
}

bool LazyStreamer::prepareStart() {
  if (!checkAndRefreshStream() || TakePauseRequest()) return false;
  // Marked DOWNLOADING in the library first: the scheduler counts the record
  // from then on, and a pause or failure stored meanwhile wins.
  bool marked =
      SetStoredStatus(media_->GetUUID(), DownloaderStatus::DOWNLOADING, [](const Media& stored) {
        return !IsList(stored) &&
               !StatusIn(stored, {DownloaderStatus::PAUSE, DownloaderStatus::FINISHED,
                                  DownloaderStatus::CONVERTED, DownloaderStatus::ERRORS});
      });
  if (!marked) return false;
  media_->SetStatus(DownloaderStatus::DOWNLOADING);
  // A folder that cannot be made shows up when the file is opened.
  MakeFolders(FolderOf(media_->Get()->meta.path));
  return true;
}

bool LazyStreamer::checkAndRefreshStream() {
  if (IsParsed(*media_->Get())) return true;
  const std::string uuid = media_->GetUUID();
  // A front end that adds a page asks for its refresh itself, and gets a
  // moment to. A playlist's entries are the engine's own making: nobody
  // else resolves them, and a playlist of hundreds would wait that moment
  // for each.
  const bool entry = !media_->Get()->meta.parent.empty();
  const auto grace_ends = std::chrono::steady_clock::now() +
                          (entry ? std::chrono::milliseconds(0) : GetTimings().resolve_grace);
  bool asked = false;
  for (;;) {
    if (WaitOnePoll()) return false;
    // Looked at before the record is read: a refresh that is over by now has
    // saved what it resolved, and the read below sees it.
    const bool refreshing = RefreshPending(uuid);
    // An unknown record reads as an error, a record turned into a playlist as
    // a list: neither is downloaded here.
    Result<Media> read = GetMediaDatabase().GetMedia(uuid);
    if (!read.ok()) return false;
    const auto* item = std::get_if<rpc::MediaItem>(&read.value());
    if (item == nullptr) return false;
    media_->Set(*item);
    if (IsParsed(*item)) return item->status != DownloaderStatus::PAUSE;
    if (item->status == DownloaderStatus::ERRORS || item->status == DownloaderStatus::PAUSE) {
      return false;
    }
    if (refreshing || std::chrono::steady_clock::now() < grace_ends) continue;
    if (!asked) {
      // Nobody resolves it: the download asks for it itself, once.
      log::Line("Waiting for", uuid, "to be resolved: its refresh is asked for");
      RequestRefresh(uuid);
      asked = true;
      continue;
    }
    // A refresh has come and gone and left nothing to download.
    Refuse(kNothingResolved);
    return false;
  }
}

bool LazyStreamer::WaitOnePoll() {
  const auto poll = GetTimings().poll;
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, poll, [&] { return pause_requested_ || media_handed_over_; });
  media_handed_over_ = false;
  return std::exchange(pause_requested_, false);
}

bool LazyStreamer::TakePauseRequest() {
  std::lock_guard lock(mu_);
  return std::exchange(pause_requested_, false);
}

void LazyStreamer::Refuse(const std::string& reason) {
  // Not counted as downloading while the saved record is on its way; marked
  // first, as a record saved after the failure may be handed over as soon as
  // the failure is saved.
  media_->SetStatus(DownloaderStatus::ERRORS);
  RecordFailure(media_->GetUUID(), reason);
}

}  // namespace strandway
