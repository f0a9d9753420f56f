#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "operations/streamer/base_streamer.h"
#include "operations/streamer/parted_download.h"
#include "operations/streamer/report_client.h"
#include "utils/http_get.h"

namespace strandway {

// Downloads an "http" or "https" item into its file (Meta.Path) from the
// address of its first chunk, resuming from the bytes already on disk with a
// range request. When the first answer shows a file of at least
// PartedDownload::kLeastBytes whose server serves ranges, the rest of the
// file is fetched in parts over several connections (PartedDownload), and
// the next start goes on with the ranges its part map says are missing. It reports the length, the
// bytes on disk, the fraction done and the final status (FINISHED or ERRORS) through the report
// client and never writes the library itself. A failure is reported with its reason
// ("report.event.error") just before the ERRORS status.
//
// Each Start runs one transfer task that makes attempts one after another:
// an address the server refuses with 403 or 404 is resolved again and tried
// again after Timings::retry_wait (kRefreshAllowance times in the streamer's
// life); a 416 is asked again without a range; a body that breaks off,
// stalls for Timings::stall_limit or times out resumes from the bytes on
// disk after Timings::resume_wait, a wait that grows kResumeWaitGrowth-fold
// with each attempt that brings no new byte, until kResumesWithoutData such
// attempts in a row (a server that cannot be reached then counts as one)
// end the download. A server that cannot be reached at the first attempt
// ends it at once. Attempts never overlap, and at most one transfer task
// runs. Every answer of known length is checked against the room of the
// file's file system (CheckRoomFor) before a byte of it is written: a body
// that cannot fit ends the download ERRORS at once. A disk that fills all
// the same ends it ERRORS too, the bytes on disk kept for the next start.
//
// Must be owned by a std::shared_ptr: a running transfer keeps its streamer
// alive. Thread-safe.
class HttpStreamer : public BaseStreamer, public std::enable_shared_from_this<HttpStreamer> {
 public:
  // The refresh-and-retry attempts a streamer may make in its life.
  static constexpr int kRefreshAllowance = 3;
  // Attempts in a row that may bring no new byte to a broken-off download
  // before it fails, and how much longer each waits than the one before.
  static constexpr int kResumesWithoutData = 5;
  static constexpr int kResumeWaitGrowth = 2;
  // The unit of the transfer loop: it looks for a stop request before each
  // block and counts blocks for the reports. The body itself is written a
  // whole received piece at a time.
  static constexpr size_t kBlockBytes = 4096;
  // Progress is due every this many blocks; of the reports due within one
  // received piece only the last is made, and none sooner than
  // kProgressInterval after the one before (the last block's always).
  static constexpr int64_t kProgressEveryBlocks = 20;
  static constexpr std::chrono::milliseconds kProgressInterval{100};

  // What a streamer uses of the rest of the engine; tests replace it.
  struct Services {
    // Gives the report client, connected if it can be; asked at the start
    // of every attempt. The process's client (GetReportClient) by default.
    std::function<StreamReports&()> reports;
    // Resolves the item's page again (RefreshMediaItemExpired by default).
    std::function<Status(const std::string& uuid)> refresh;
    // Gives the movie folder, which the item's file must lie in unless it is
    // the file reserved for the item; the configured one (LibraryMediaSource)
    // by default.
    std::function<std::string()> movie_folder;
    // Whether the download is written straight into the record's path,
    // which then names a file that cannot be taken for a result (the part of
    // a merge or conversion), rather than into "<path>.part" until it is
    // whole (UnfinishedPath).
    bool in_place = false;
  };

  explicit HttpStreamer(std::shared_ptr<SharedMediaItem> media);
  HttpStreamer(std::shared_ptr<SharedMediaItem> media, Services services);
  // Waits for a transfer task that has already ended.
  ~HttpStreamer() override;
  HttpStreamer(const HttpStreamer&) = delete;
  HttpStreamer& operator=(const HttpStreamer&) = delete;

  // Starts a transfer task unless one runs; a stop request not yet seen by
  // a running one is withdrawn, so it goes on. Returns at once.
  void Start() override;
  // Asks the running transfer to stop: it stops before its next block, or
  // during the wait before a retry or while waiting for an answer (within
  // about a second), without reporting a status; the file keeps what was
  // written. Returns at once; does nothing when no transfer runs.
  void Pause() override;

  // True while a transfer task runs.
  bool Transferring() const;

 private:
  class Attempt;
  class FirstAnswer;
  // Downloads of a run that may start over from a part's answer before the
  // run keeps to one connection: a server that advertises ranges but
  // answers them wrongly would otherwise be asked for parts again and again.
  static constexpr int kPartedStartOvers = 2;
  // How an attempt ended.
  enum class Next {
    kEnd,        // a status was reported, or the transfer stopped
    kResume,     // try again, from the bytes on disk
    kFromStart,  // try again without a range
  };

  // The transfer task.
  void Run();
  // One attempt: request, answer, body.
  Next startImpl(bool redownload);
  // After an attempt whose body broke off (or, once one has, that got no
  // answer): waits and tries again, or fails after kResumesWithoutData
  // attempts in a row without a new byte on disk; `error` tells how the
  // attempt ended.
  Next Resume(StreamReports& reports, const std::string& error);
  // An answer that is not a body to keep: a refused address is resolved
  // again and tried again while the allowance lasts; a 416, or a 200 or 206
  // that cannot be placed, to a `ranged` request is asked again without a
  // range; anything else fails the download.
  Next Refused(StreamReports& reports, const HttpHead& head, const std::string& request_headers,
               bool ranged);
  // What follows a parted download's end.
  Next AfterParted(StreamReports& reports, PartedDownload::Outcome outcome);
  PartedDownload::Setup PartedSetup(StreamReports& reports);
  bool PartsAllowed() const { return parted_start_overs_ < kPartedStartOvers; }
  // Reports the failure with its reason, then the status ERRORS, and ends
  // the run.
  Next Fail(StreamReports& reports, const std::string& reason);
  // Whether the download may write its file: it lies inside the movie
  // folder or is the file the engine made for the record (FileTrusted), is a
  // regular file if anything, and holds no byte unless it is the
  // record's own (the engine made it for the record, its part map is there,
  // or the record already had an answer written into it). `redownload`
  // starts the file over, which only the first condition bars. Once a file
  // passed, every later byte in it is this streamer's: it stays passed.
  Status CheckSink(bool redownload);
  // Logs the refused answer's head with the record.
  void debugResponse(const HttpHead& head, const std::string& request_headers) const;
  // Opens the file for the body; the reason, for the user, when it cannot.
  Result<int> openSink(bool append) const;
  // The bytes of the item's file on disk; 0 when it cannot be examined.
  int64_t sinkSize() const;
  std::string getSource() const;
  // The file the download writes: "<path>.part", or the path in place.
  std::string getSink() const;
  // Puts the whole file at the record's path (PlaceWhole); nothing to do for
  // a download in place.
  Status PlaceFile() const;

  void ReportStatus(StreamReports& reports, rpc::DownloaderStatus::type status) const;

  // True, ending the transfer task's run in the same step, when a stop was
  // asked for; a Start after this starts a new task.
  bool TakeQuit();
  // Cheap look for a stop request; TakeQuit decides.
  bool QuitAsked() const { return quit_asked_.load(std::memory_order_relaxed); }
  // Waits `wait`; true (as TakeQuit) when a stop is asked for meanwhile.
  bool WaitOrQuit(std::chrono::milliseconds wait);
  // Ends the transfer task's run.
  void EndRun();

  const Services services_;
  // Whether the file at the item's path was found to be the record's own;
  // only the transfer task touches it.
  bool sink_own_ = false;
  // Used by the transfer task only; one task follows another.
  int maxRefreshTimes = kRefreshAllowance;
  bool run_ended_ = false;  // this task's run has ended: running_ is not its own
  // Of the current run: a body has broken off; the attempts in a row since
  // the last that brought a new byte; the most bytes the file has had.
  bool resuming_ = false;
  int fruitless_resumes_ = 0;
  int parted_start_overs_ = 0;
  int64_t most_on_disk_ = 0;

  mutable std::mutex mu_;
  std::condition_variable quit_changed_;
  bool running_ = false;                 // guarded by mu_
  std::atomic<bool> quit_asked_{false};  // written under mu_
  std::thread transfer_;                 // guarded by mu_
};

}  // namespace strandway
