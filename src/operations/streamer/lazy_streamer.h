#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "operations/streamer/shared_media_item.h"
#include "operations/streamer/streamer.h"

namespace strandway {

// The text recorded on an rtmp item that reaches the download queue the
// ordinary way: such streams are only downloaded when a front end starts
// them directly.
inline constexpr char kRtmpRefusal[] =
    "download failed, we will surpport this kind of video in later";

// The streamer the scheduler queues for an item that may not have been
// resolved yet. Its first Start waits until the library holds the resolved
// item, marks the item DOWNLOADING, and makes the concrete streamer for the
// item's protocol (StreamerFactory), which it then starts; from then on every
// call is forwarded to that streamer, which shares this streamer's record.
//
// The first Start runs on the caller's task and may wait long: it looks at
// the library once per poll interval (Timings::poll) until the item is
// resolved, fails, is paused or is removed, or until Pause is called. The
// other calls never wait for it. Thread-safe.
class LazyStreamer : public Streamer {
 public:
  explicit LazyStreamer(std::shared_ptr<SharedMediaItem> media);
  LazyStreamer(const LazyStreamer&) = delete;
  LazyStreamer& operator=(const LazyStreamer&) = delete;

  std::shared_ptr<SharedMediaItem> GetMedia() const override;
  std::string GetUUID() const override;
  // Before the concrete streamer exists, withdraws the start: a start that
  // is in progress, or the next one, ends without starting anything (a wait
  // for the library ends at once). Afterwards, pauses the concrete streamer.
  void Pause() override;
  void SetMedia(const rpc::MediaItem& item) override;
  // The first start, as above; a Start while it is in progress returns at
  // once. Later starts start the concrete streamer again.
  //
  // Nothing is started when the item is paused, fails or is removed while
  // waiting, or is stored as PAUSE, FINISHED, CONVERTED or ERRORS when it is
  // to be marked DOWNLOADING. An rtmp or rtmpe item, and an item whose
  // protocol has no streamer, is stored as ERRORS with the reason (kRtmpRefusal,
  // or the factory's error) in its ExtendInfo entry "error".
  void Start() override;

  // True once the concrete streamer exists.
  bool Delegating() const;

 private:
  // The first start.
  void StartFirst();
  // Waits for the resolved item, marks it DOWNLOADING (saved, then in the
  // shared record) and creates the folder of its target file. False when the
  // item is not to be downloaded now.
  bool prepareStart();
  // True at once when the record is resolved; otherwise reads it again from
  // the library once per poll interval until it is resolved (true unless it
  // is paused) or is paused, fails or is gone (false).
  bool checkAndRefreshStream();
  // Waits one poll interval; true, taking the request, when a pause is asked
  // for before it ends.
  bool WaitOnePoll();
  // True, taking the request, when a pause has been asked for.
  bool TakePauseRequest();
  // Records `reason` as the item's failure and stops.
  void Refuse(const std::string& reason);
  std::shared_ptr<Streamer> Implement() const;

  const std::shared_ptr<SharedMediaItem> media_;

  mutable std::mutex mu_;
  std::condition_variable pause_asked_;
  std::shared_ptr<Streamer> implement_;  // guarded by mu_; null until made
  bool pause_requested_ = false;         // guarded by mu_
  bool starting_ = false;                // guarded by mu_
};

}  // namespace strandway
