#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "operations/streamer/base_streamer.h"
#include "operations/streamer/stream_reports.h"

namespace strandway {

struct MediaJob;
struct MergeInput;
struct AudioInput;
class HttpStreamer;

// Downloads an "http" or "https" item whose file is made from what is
// downloaded (NeedsMediaJob): a video and an audio stream, each downloaded
// by an HttpStreamer of its own into <Path>.video.part and <Path>.audio.part
// (both at once, each with its own part map and connections) and then
// merged by stream copy into the record's container; or, for a record whose
// output is "Mp3" or "M4a", its audio (the pair's audio stream, else the
// item's one file) downloaded into <Path>.source.part and converted. The
// merge or conversion writes <Path>.out.part, which is renamed onto <Path>
// once whole, after the downloads are deleted; then the record is reported
// FINISHED (merged) or CONVERTED. See media_parts.h for the files.
//
// The part downloads report to this streamer, which reports them to the
// engine as one download: the sum of their lengths once both are known, the
// sum of their bytes, a fraction that never goes back, and their failure,
// which pauses the other part and ends the record ERRORS with its reason
// (a full disk among them: the bytes stay for a start). Before the parts are
// merged or converted, the room for the result (about the size of the
// parts) is checked. A refused address is resolved again by the
// part as a lone download would; the refreshed record reaches the parts
// through SetMedia, each taking its chunk by role.
//
// A finished part is noted complete (MarkPartComplete) as soon as its own
// download ends, the other one still under way or not, so that any later
// start, after a pause, an engine killed, or a conversion that failed (which
// keeps its source), takes it as it is; a start that finds every part
// complete goes straight to the merge or conversion. A part stopped
// unfinished goes on from its bytes on disk.
//
// Each Start runs one task; the merge or conversion runs on it too, and a
// Pause ends it within a second (MediaJob::stopped), leaving no output
// behind and the status as it is. Must be owned by a std::shared_ptr.
// Thread-safe.
class MediaJobStreamer : public BaseStreamer,
                         public std::enable_shared_from_this<MediaJobStreamer> {
 public:
  // How often the task gathers its parts' bytes for the report, besides
  // every length, progress and status they report.
  static constexpr std::chrono::milliseconds kGatherInterval{100};

  // What the streamer uses of the rest of the engine; tests replace it.
  struct Services {
    // As HttpStreamer's: the report client (the process's by default), the
    // refresh of the record's page, the movie folder.
    std::function<StreamReports&()> reports;
    std::function<Status(const std::string& uuid)> refresh;
    std::function<std::string()> movie_folder;
    // The merge and the conversion (MergeStreams, ConvertAudio by default).
    std::function<Status(const MergeInput&, const MediaJob&)> merge;
    std::function<Status(const AudioInput&, const MediaJob&)> convert;
  };

  explicit MediaJobStreamer(std::shared_ptr<SharedMediaItem> media);
  MediaJobStreamer(std::shared_ptr<SharedMediaItem> media, Services services);
  // Waits for a task that has already ended.
  ~MediaJobStreamer() override;
  MediaJobStreamer(const MediaJobStreamer&) = delete;
  MediaJobStreamer& operator=(const MediaJobStreamer&) = delete;

  // Starts the task unless one runs; a stop request it has not yet seen is
  // withdrawn. Returns at once.
  void Start() override;
  // Asks the task to stop: its downloads are paused, a merge or conversion
  // ends within a second. Returns at once.
  void Pause() override;
  // Replaces the record, and gives each running part download its chunk of
  // the new record.
  void SetMedia(const rpc::MediaItem& item) override;

  // True while the task runs.
  bool Working() const;

 private:
  class Tally;
  class PartReports;
  struct Part {
    std::string role;  // the chunk's role; empty for a lone chunk
    std::string path;
    std::shared_ptr<SharedMediaItem> media;
    std::shared_ptr<HttpStreamer> streamer;
  };
  enum class Done { kYes, kStopped, kFailed };

  void Run();
  void RunSteps();
  // Downloads the parts that are not complete yet.
  Done Download(StreamReports& reports, const std::vector<Part>& parts);
  // The merge or the conversion into <Path>.out.part, then the result.
  Done MakeResult(StreamReports& reports, const std::vector<Part>& parts);
  // Renames the output onto the record's file.
  Status PlaceResult();
  // Deletes the downloads the result was made from, with their part maps.
  // After the result is placed and reported: deleting a large file takes
  // a while, and the result does not wait for it.
  static void RemoveDownloads(const std::string& path);
  // The record for the download of `part`'s chunk, from `record`.
  rpc::MediaItem PartRecord(const rpc::MediaItem& record, const Part& part, int64_t length) const;

  Done Fail(StreamReports& reports, const std::string& reason);
  void ReportStatus(StreamReports& reports, rpc::DownloaderStatus::type status);

  bool TakeQuit();
  bool QuitAsked() const { return quit_asked_.load(std::memory_order_relaxed); }
  void EndRun();

  const Services services_;

  mutable std::mutex mu_;
  bool running_ = false;                 // guarded by mu_
  std::atomic<bool> quit_asked_{false};  // written under mu_
  std::vector<Part> parts_;              // guarded by mu_: the running downloads
  std::shared_ptr<Tally> tally_;         // guarded by mu_: theirs
  // The length each part's first answer gave, by its path, for the next
  // run: a continuation of another length is of a file that has changed.
  std::map<std::string, int64_t> part_lengths_;  // guarded by mu_
  std::thread task_;                             // guarded by mu_
};

}  // namespace strandway
