#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/observer.h"
#include "base/servable.h"
#include "operations/streamer/shared_media_item.h"
#include "operations/streamer/streamer.h"
#include "strandway_types.h"

namespace strandway {

// How many downloads run at once unless the configuration says otherwise.
inline constexpr int32_t kDefaultMaxDownloads = 3;
// The room a file system that a download found full must have again before
// queued downloads into it are started.
inline constexpr uint64_t kRoomToStartDownloads = 4 * 1024 * 1024;

// The download queue: an ordered list of streamers, at most one per item,
// front first, of which at most MaxDownloadingStreamers() download at a time.
// While it serves it observes the media library, whose records are the one
// source of truth for every status: the scheduler changes a status by saving
// the record and follows every saved change ("media.update"), its own
// included. A streamer's status is that of the record it shares with the
// scheduler: only PENDING streamers are started and only DOWNLOADING ones
// count against the limit.
//
// Scheduling passes run one at a time, on the scheduler's pass task (which
// lives from the first request until Stop) or on a caller of Schedule. A pass
// starts the front-most PENDING streamers while there is room, storing each
// as DOWNLOADING before starting it, and when more download than the limit
// allows it pauses the front-most ones, storing them as PENDING again so
// that they resume when room returns. A started item whose record is not
// resolved yet counts as downloading while its streamer waits for the record
// on a task of its own; no start holds a pass. Passes asked for while one
// runs are run as one more pass; every pass works from the state of that
// moment.
//
// A download that finds its disk full ends ERRORS (its record says why, its
// bytes stay for a resume), and the queued downloads into that file system
// are left waiting, not started to fail one after the other, until a pass
// finds kRoomToStartDownloads free there; a download the user starts is
// started all the same, and its own check of the room says what is missing.
//
// Thread-safe: RPC handlers, the library's notifications and the pass task
// call in at the same time. Apart from the turn that a pass holds from its
// beginning to its end, no lock of the scheduler is held while a streamer or
// the library is called.
class StreamScheduler : public Servable, public Observer {
 public:
  StreamScheduler() = default;
  // Ends the pass task; Stop must have been called if Serve was.
  ~StreamScheduler() override;
  StreamScheduler(const StreamScheduler&) = delete;
  StreamScheduler& operator=(const StreamScheduler&) = delete;

  // Joins the media library's observers and returns.
  Status Serve() override;
  // Leaves the library's observers, runs no further passes, pauses and drops
  // every streamer (StopAllTasks) and waits for the pass in progress.
  void Stop() override;
  // Starts no download from here on, and returns once a start in progress
  // has returned. The engine's orderly stop calls it before it asks the
  // stream libraries to end their tasks, so that none gets a task after
  // that; Stop() later pauses what runs.
  void StopStarting();
  std::string Name() const override { return "StreamScheduler"; }

  // Follows the library: items added at the top level, directly or as lists,
  // are queued (AddTasks); a removed record's streamer is paused and dropped,
  // and a pass asked for; saved records reach their streamers, a new PENDING
  // item gets a LazyStreamer at the back, a PAUSE one is paused and dropped,
  // a FINISHED or ERRORS one dropped, and a pass is asked for.
  void Notify(const Event& event) override;

  // Queues the items (a list stands for every item below it, depth first) at
  // the back by storing them as PENDING; items that are FINISHED or
  // CONVERTED, or downloading now, keep their status. A named list becomes
  // DOWNLOADING and its direct sub-lists PENDING, unless they are FINISHED.
  // Unknown identifiers are skipped.
  void AddTasks(const std::vector<std::string>& uuids);
  // Puts the items at the front in the order given (a queued one is moved,
  // the others get their concrete streamer, or a lazy one while they are not
  // resolved) as PENDING, then makes room for them at once: as many of the
  // front-most downloads as they would exceed the limit by are stopped and
  // stored PENDING again, first in line behind them, so that they resume
  // when a place frees. Then asks for a pass. FINISHED items and items
  // downloading now are left alone and not counted. An item whose
  // resolution failed is resolved again at once.
  void StartTasks(const std::vector<std::string>& uuids);
  // Pauses and drops the items' streamers and stores them as PAUSE (FINISHED
  // and CONVERTED ones keep their status); named lists and their direct
  // sub-lists become PAUSE unless they are FINISHED.
  void PauseTasks(const std::vector<std::string>& uuids);
  // Pauses every streamer, empties the queue and stores every list of the
  // root list as PAUSE, whatever its status; top-level items keep theirs.
  void StopAllTasks();

  // One scheduling pass on the calling task, after the pass in progress.
  void Schedule();
  // Asks for a pass on the pass task and returns at once.
  void RequestSchedule();

  int32_t MaxDownloadingStreamers() const { return max_downloading_streamers_.load(); }
  // Sets the limit (3 until changed) and asks for a pass, which applies it.
  void SetMaxDownloadingStreamers(int32_t limit);

  // The queue, front first.
  std::vector<std::shared_ptr<Streamer>> Streamers() const;
  // Waits until no pass runs on the pass task or is asked for; false when
  // `bound` passes first.
  bool WaitUntilIdle(std::chrono::milliseconds bound) const;

 private:
  // A place in the queue. The identifier and the shared record are the
  // streamer's own for its whole life, taken once so that the queue is read
  // without calling the streamer.
  struct Entry {
    explicit Entry(std::shared_ptr<Streamer> streamer);
    const std::shared_ptr<Streamer> streamer;
    const std::string uuid;
    const std::shared_ptr<SharedMediaItem> media;
    // Set, under mu_, once the entry leaves the queue or is being paused to
    // leave it: it is no longer found, started or paused by a pass, and a
    // start that was under way is followed by a pause.
    bool withdrawn = false;
    // Set, under mu_, when a user's start put the entry at the front: it is
    // started even into a file system that was found full, whose room its
    // own start checks, rather than wait there without a word.
    bool asked_now = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Fresh copies of the items named, lists expanded; unknown ones skipped.
  static std::vector<rpc::MediaItem> tasksToMediaItems(const std::vector<std::string>& uuids);
  // What the front insertion of StartTasks did.
  struct Insertion {
    int inserted = 0;  // the items that count against the limit
    size_t front = 0;  // the entries now at the front of the queue
    // Failed items without a resolved record, to be resolved again.
    std::vector<std::string> to_resolve;
  };
  Insertion insertTasks(const std::vector<std::string>& uuids);
  // Makes the front-most downloads that the inserted items exceed the limit
  // by wait again, first in line behind them.
  void pauseExceeds(const Insertion& insertion);
  // The reaction to a saved item.
  void handleStatusChanged(const rpc::MediaItem& item);
  // Notes the file system of an item that failed on a full disk as full.
  void noteFullFileSystem(const rpc::MediaItem& item);
  void updateStream(const rpc::MediaItem& item);
  void updateStreamStatus(const std::string& uuid, rpc::DownloaderStatus::type status);
  void pauseStreamer(const std::string& uuid);
  void removeStreamer(const std::string& uuid);
  bool isDownloading(const std::string& uuid) const;
  // Withdraws the entry, pauses its streamer, then drops it.
  void PauseAndDrop(const EntryPtr& entry);
  // Stores the named lists as `list_status` and their direct sub-lists as
  // `sub_list_status`, leaving FINISHED ones alone.
  static void SetListStatuses(const std::vector<std::string>& uuids,
                              rpc::DownloaderStatus::type list_status,
                              rpc::DownloaderStatus::type sub_list_status);

  // The first entry for `uuid` that is not withdrawn. REQUIRES: mu_ held.
  EntryPtr FindLocked(const std::string& uuid) const;
  // REQUIRES: mu_ held.
  void EraseLocked(const EntryPtr& entry);
  // The entries that are not withdrawn and have `status`, front first.
  // REQUIRES: mu_ held.
  std::vector<EntryPtr> FilterLocked(rpc::DownloaderStatus::type status) const;

  // True when the entry's download would go to a file system that was
  // found full and has no room yet; lifts the hold once it has.
  bool WaitsForRoom(const EntryPtr& entry);

  // Stores a queued entry as DOWNLOADING and starts it.
  void StartOne(const EntryPtr& entry);
  // Stores a downloading entry as PENDING and pauses it; it stays queued.
  // False when it was not downloading.
  bool PauseOne(const EntryPtr& entry);
  // The pass task: one pass for all the requests made while it waited.
  void RunPasses();
  // Runs no further passes and ends the pass task.
  void EndPasses();

  std::atomic<int32_t> max_downloading_streamers_{kDefaultMaxDownloads};

  // Held by a pass from its beginning to its end: one pass at a time.
  std::mutex schedule_turn_;

  mutable std::mutex mu_;
  std::vector<EntryPtr> streamers_;  // guarded by mu_; the queue, front first
  // File systems that a download found full, by their identity.
  std::set<uint64_t> full_file_systems_;  // guarded by mu_

  // The pass task, started by the first request and ended by Stop.
  mutable std::mutex runner_mu_;
  mutable std::condition_variable runner_changed_;
  std::thread runner_;                // guarded by runner_mu_
  bool pass_requested_ = false;       // guarded by runner_mu_
  bool pass_running_ = false;         // guarded by runner_mu_
  std::atomic<bool> stopped_{false};  // set under runner_mu_ and mu_
};

StreamScheduler& GetStreamScheduler();

// The download limit a configuration gives: its max_downloads, or
// kDefaultMaxDownloads when that is below 1 (a limit of 0 would never start
// anything); held within the scheduler's integer.
int32_t DownloadLimit(int64_t max_downloads);

}  // namespace strandway
