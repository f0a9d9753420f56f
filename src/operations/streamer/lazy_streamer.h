#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "operations/streamer/shared_media_item.h"
#include "operations/streamer/streamer.h"

namespace strandway {

// The text recorded on an rtmp item that reaches the download queue the
// ordinary way: such streams are only downloaded when a front end starts
// them directly.
inline constexpr char kRtmpRefusal[] =
    "download failed, we will surpport this kind of video in later";
// The text recorded on an item that a refresh left without anything to
// download while its download waited for it.
inline constexpr char kNothingResolved[] =
    "the page was read, but nothing to download was found on it; refresh it to try again";

// The streamer the scheduler queues for an item that may not have been
// resolved yet. Its first Start waits until the library holds the resolved
// item, marks the item DOWNLOADING, and makes the concrete streamer for the
// item's protocol (StreamerFactory), which it then starts; from then on every
// call is forwarded to that streamer, which shares this streamer's record.
//
// A first Start of a resolved item does its work on the caller's task and
// returns. Otherwise the wait runs on a task of the streamer's own, so that
// it never holds the caller: it looks at the library once per poll interval
// (Timings::poll), and at once when a newer record is handed over, until the
// item is resolved, fails, is paused or is removed, or until Pause is called.
// When the item is still not resolved Timings::resolve_grace after the start
// began (a playlist's entry: at once), it asks for the item's refresh
// (RequestRefresh), which is not asked again while one is queued or running,
// so that an item nobody else resolves (a playlist entry, a page whose
// resolution failed) is not waited for in vain.
//
// Must be owned by a std::shared_ptr: a waiting task keeps its streamer
// alive. Thread-safe; no call waits for the waiting task.
class LazyStreamer : public Streamer, public std::enable_shared_from_this<LazyStreamer> {
 public:
  explicit LazyStreamer(std::shared_ptr<SharedMediaItem> media);
  // Waits for a waiting task that has already ended.
  ~LazyStreamer() override;
  LazyStreamer(const LazyStreamer&) = delete;
  LazyStreamer& operator=(const LazyStreamer&) = delete;

  std::shared_ptr<SharedMediaItem> GetMedia() const override;
  std::string GetUUID() const override;
  // Before the concrete streamer exists, ends a first start in progress
  // without starting anything (a wait ends at once), and a start asked for
  // during it is not run; otherwise it does nothing. Afterwards, pauses the
  // concrete streamer.
  void Pause() override;
  // Before the concrete streamer exists, a waiting start looks at the
  // library again at once.
  void SetMedia(const rpc::MediaItem& item) override;
  // The first start, as above. A Start while it is in progress returns at
  // once; when that first start ends without a concrete streamer (it was
  // paused, or refused an item that was saved anew since), it runs once
  // more, unless a Pause came after it. Later starts start the concrete
  // streamer again.
  //
  // Nothing is started when the item is paused, fails or is removed while
  // waiting, or is stored as PAUSE, FINISHED, CONVERTED or ERRORS when it is
  // to be marked DOWNLOADING. An rtmp or rtmpe item, and an item whose
  // protocol has no streamer, is stored as ERRORS with the reason (kRtmpRefusal,
  // or the factory's error) in its ExtendInfo entry "error".
  void Start() override;

  // True once the concrete streamer exists.
  bool Delegating() const;
  // True while a first start is in progress.
  bool Starting() const;
  // Waits until no first start is in progress; false when `bound` passes
  // first.
  bool WaitUntilSettled(std::chrono::milliseconds bound) const;

 private:
  // The first start, again while one was asked for during it, then the end
  // of it.
  void RunFirstStart();
  void StartFirst();
  // Waits for the resolved item, marks it DOWNLOADING (saved, then in the
  // shared record) and creates the folder of its target file. False when the
  // item is not to be downloaded now.
  bool prepareStart();
  // True at once when the record is resolved; otherwise reads it again from
  // the library once per poll interval until it is resolved (true unless it
  // is paused) or is paused, fails or is gone (false).
  bool checkAndRefreshStream();
  // Waits one poll interval, or less when a newer record is handed over;
  // true, taking the request, when a pause is asked for before it ends.
  bool WaitOnePoll();
  // True, taking the request, when a pause has been asked for.
  bool TakePauseRequest();
  // Records `reason` as the item's failure and stops: the shared record
  // shows ERRORS before the failure is saved, so that a record saved after
  // it and handed over is not overwritten.
  void Refuse(const std::string& reason);
  std::shared_ptr<Streamer> Implement() const;

  const std::shared_ptr<SharedMediaItem> media_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::shared_ptr<Streamer> implement_;  // guarded by mu_; null until made
  bool pause_requested_ = false;         // guarded by mu_
  bool media_handed_over_ = false;       // guarded by mu_
  bool starting_ = false;                // guarded by mu_
  bool start_again_ = false;             // guarded by mu_
  std::thread waiter_;                   // guarded by mu_
};

}  // namespace strandway
