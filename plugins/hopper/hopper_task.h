#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "hopper/bounded_fetch.h"
#include "hopper/playlist.h"
#include "hopper/segment_fetcher.h"
#include "hopper/stream_joiner.h"
#include "hopper/stream_room.h"
#include "hopper/task_description.h"

namespace strandway::hopper {

class TaskReporter;

// One download of a segmented stream, on a thread of its own: reads the
// playlist (choosing a variant of a master playlist, and its audio rendition
// when that is separate) or the DASH manifest (choosing its video and audio
// representations; told from a playlist by its text), fetches the segments into the folder
// "<path>_tmp" (Seg_1.ts, Seg_2.ts, ...; a complete segment is never fetched again), joins them
// into `path` and removes the folder. Reports its status and progress to the engine by the task's
// identifier; a failure ends ERRORS with its reason. Before the first segment is written (and on
// each start, before what is still to come), the room on the target's file system is compared with
// an estimate of the stream's size (EstimateBytesToCome; a track whose size only its segments tell
// has its first segment fetched alone first): too little fails at once, the user told how much.
//
// With an audio choice ("mp3", "m4a") the stream (only its audio rendition
// or representation when it has one apart) is joined into
// "<path>.source.part", converted with ConvertAudio into "<path>.out.part",
// which is renamed onto `path`, and the source deleted; the task then
// reports CONVERTED. A conversion that fails keeps the source, as does one
// that is stopped: the next start converts it without downloading again.
//
// A live stream (a playlist without EXT-X-ENDLIST, a dynamic manifest) is recorded from its
// current segments on until it ends (EXT-X-ENDLIST, or ten target durations
// without a new segment) or the task is paused; either joins what was
// recorded into `path` and the task finishes.
class HopperTask {
 public:
  enum class StopKind {
    kPause,     // the user paused: a live recording is joined and finished
    kShutdown,  // the engine stops: everything is left for the next start
  };

  // A task that, before it begins, stops and waits for `previous` (the
  // earlier task of the same download, if any), so that two never write the
  // same files.
  HopperTask(TaskDescription description, std::shared_ptr<HopperTask> previous);
  // Stops the task and waits for its thread, if its owner has not.
  ~HopperTask();
  HopperTask(const HopperTask&) = delete;
  HopperTask& operator=(const HopperTask&) = delete;

  // Starts the task's thread; once.
  void Begin();
  // Asks the task to end soon; returns at once.
  void Stop(StopKind kind);
  // Waits for the thread to end. Called once, by the task's owner.
  void Join();
  bool Finished() const { return finished_.load(); }
  // How the task ended, as it was reported; only once Finished().
  const Status& Outcome() const { return outcome_; }
  const std::string& uuid() const { return task_.uuid; }

 private:
  void Run();
  Status Download(TaskReporter& reporter);
  Status DownloadRecorded(TaskReporter& reporter, const std::vector<MediaPlaylist>& tracks);
  // Reads a live track again: its playlist, or the track of the manifest.
  using TrackReload = std::function<Result<MediaPlaylist>(size_t track)>;
  Status RecordLive(TaskReporter& reporter, std::vector<MediaPlaylist> tracks,
                    const TrackReload& reload);
  // The tracks of the DASH manifest `fetched`.
  Result<std::vector<MediaPlaylist>> DashTracksOf(const Fetched& fetched, bool log_choice);
  // Converts the joined source into the audio file at the target.
  Status Convert();
  // Joins the tracks' files into the target and removes the segment folder;
  // `stop` ends it early.
  Status Join(const std::vector<std::vector<std::string>>& tracks, const std::atomic<bool>& stop);
  // Joins the tracks' files into the target, waiting for each file with
  // `wait` when given.
  Status JoinFiles(const std::vector<std::vector<std::string>>& tracks,
                   const std::atomic<bool>& stop, const FileWait& wait) const;
  void RemoveFolder() const;
  // What each track is still to fetch, by the segment files on disk.
  std::vector<TrackToCome> ToCome(const std::vector<MediaPlaylist>& tracks) const;
  // The tracks with segments to come whose size cannot be estimated yet.
  std::vector<bool> TracksOfUnknownSize(const std::vector<MediaPlaylist>& tracks) const;
  // Ok when the target's file system has room for the estimate of what is
  // still to come (CheckRoomFor); nothing known is not checked.
  Status CheckRoom(const std::vector<MediaPlaylist>& tracks) const;
  Result<AesBlock> Key(const std::string& uri);

  const TaskDescription task_;
  const std::string folder_;       // "<path>_tmp"
  const std::string join_target_;  // `path`, or "<path>.source.part" for an audio choice
  std::shared_ptr<HopperTask> previous_;
  std::vector<std::pair<std::string, AesBlock>> keys_;  // fetched once per URI
  std::atomic<bool> stop_{false};
  std::atomic<bool> join_on_stop_{false};  // a pause: a live recording is joined
  std::atomic<bool> shutdown_{false};      // the engine stops: nothing is joined
  // A paused live recording is being joined: its outcome is reported.
  std::atomic<bool> joining_recording_{false};
  Status outcome_;  // written by the thread before finished_
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace strandway::hopper
