#include "operations/streamer/http_streamer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/log.h"
#include "base/task_thread.h"
#include "base/timings.h"
#include "models/media_database.h"
#include "models/media_paths.h"
#include "models/media_source.h"
#include "models/reserved_file.h"
#include "models/rpc_text.h"
#include "models/unfinished_file.h"
#include "operations/media_refresh.h"
#include "operations/stored_status.h"
#include "operations/streamer/http_answer.h"
#include "operations/streamer/part_map.h"
#include "operations/streamer/parted_download.h"
#include "operations/streamer/sink_claims.h"
#include "utils/file_io.h"
#include "utils/http_transfers.h"
#include "utils/paths.h"
#include "utils/room_check.h"
#include "utils/text.h"

namespace strandway {

using rpc::DownloaderStatus;

namespace {

// As every program's files: 0666 less the process's file-creation mask.
constexpr mode_t kSinkMode = 0666;

// The record's own header fields, as its page's server wants them (a
// Referer, a User-Agent). The range is the streamer's alone to ask for, and
// a field that could not be sent as one header line is left out.
std::vector<std::pair<std::string, std::string>> RequestHeaders(
    const std::map<std::string, std::string>& record_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : record_headers) {
    const bool name_ok =
        !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
          return c > 0x20 && c < 0x7f && c != ':';
        });
    const bool value_ok = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (name_ok && value_ok && AsciiLower(name) != "range") headers.emplace_back(name, value);
  }
  return headers;
}

HttpStreamer::Services WithDefaults(HttpStreamer::Services services) {
  if (!services.reports) services.reports = []() -> StreamReports& { return GetReportClient(); };
  if (!services.refresh) services.refresh = RefreshMediaItemExpired;
  if (!services.movie_folder) {
    services.movie_folder = [] { return MovieFolder(); };
  }
  return services;
}

std::string HeadText(const HttpHead& head) {
  std::string text = "HTTP " + std::to_string(head.status);
  for (const auto& [name, value] : head.headers) text += "\n" + name + ": " + value;
  return text;
}

// Why an answer with `head` ends the download; `refresh_failure` tells why
// the page could not be resolved again for a fresh address, if it was tried.
std::string RefusalReason(const HttpHead& head, const std::string& refresh_failure) {
  std::string reason = "The server answered " + std::to_string(head.status);
  if (!head.reason.empty()) reason += " (" + head.reason + ")";
  reason += " for the download address.";
  if (!refresh_failure.empty()) reason += " Resolving its page again failed: " + refresh_failure;
  return reason;
}

}  // namespace

// One attempt's answer: takes the head, opens the file for a body worth
// keeping, and runs the block loop over the body's pieces.
class HttpStreamer::Attempt : public HttpReceiver {
 public:
  // `expected_total`: the whole length an earlier answer gave, which a
  // continuation must name too (0: unknown).
  Attempt(HttpStreamer& streamer, StreamReports& reports, int64_t range_from,
          int64_t expected_total)
      : streamer_(streamer),
        reports_(reports),
        range_from_(range_from),
        expected_total_(expected_total) {}
  ~Attempt() override {
    if (sink_ >= 0) ::close(sink_);
  }

  bool OnHead(const HttpHead& head) override {
    head_ = head;
    if (head.status != 200 && head.status != 206) return false;
    SinkMode mode = ChooseSinkMode(head, range_from_, expected_total_);
    // Nothing was asked for past the start: a body from byte 0 replaces
    // whatever the file holds.
    if (mode == SinkMode::kAppend && range_from_ == 0) mode = SinkMode::kReplace;
    if (mode == SinkMode::kStartOver) {
      start_over_ = true;
      return false;
    }
    // Nothing is written for a body that cannot fit. The bytes on disk are
    // either continued or given back as the file is emptied: either way the
    // file grows by the rest of the whole length.
    const int64_t to_come = contentLength(head) - streamer_.sinkSize();
    if (Status room = CheckRoomFor(streamer_.getSink(), to_come); !room.ok()) {
      sink_error_ = room.message();
      return false;
    }
    Result<int> sink = streamer_.openSink(mode == SinkMode::kAppend);
    if (!sink.ok()) {
      log::Line(log::Red(fmt::format("Streamer failed to open sink file: {}\n", Uuid())));
      sink_error_ = sink.status().message();
      return false;
    }
    sink_ = sink.value();
    struct stat opened {};
    bytes_read_ = ::fstat(sink_, &opened) == 0 ? opened.st_size : 0;
    reports_.Put(ReportEvent{std::string(events::kReportLength), Uuid(), contentLength(head)});
    reports_.ReportBytesRead(Uuid(), bytes_read_);
    return true;
  }

  bool OnBody(const char* data, size_t size) override {
    // The blocks of this piece that may be taken: a stop request is looked
    // for before each block begins.
    size_t accepted = 0;
    size_t fill = block_fill_;
    while (accepted < size) {
      if (fill == 0 && streamer_.QuitAsked() && streamer_.TakeQuit()) {
        quit_ = true;
        break;
      }
      size_t take = std::min(kBlockBytes - fill, size - accepted);
      accepted += take;
      fill = (fill + take) % kBlockBytes;
    }
    // The accepted bytes go out in one write, not one per block.
    if (int error = WriteAll(sink_, data, accepted); error != 0) {
      write_error_ = std::strerror(error);
      return false;
    }
    const int64_t first_block_end = bytes_read_ - static_cast<int64_t>(block_fill_) + kBlockBytes;
    bytes_read_ += static_cast<int64_t>(accepted);
    block_fill_ = fill;
    // Every block completed by this piece counts. Its reports would all be
    // made at the same moment, each superseding the one before, so only the
    // last of each kind is made: the bytes read (thinned to one a second by
    // the client anyway) with the bytes now on disk, and the progress of
    // the last block that is due for one, unless one went out less than
    // kProgressInterval ago. On a fast link a report every 20 blocks would
    // be ten thousand a second, each passing through the report service,
    // costing a third more processor time than the transfer itself.
    std::optional<int64_t> progress_at;
    bool completed_any = false;
    for (int64_t end = first_block_end; end <= bytes_read_; end += kBlockBytes) {
      completed_any = true;
      if (BlockDone()) progress_at = end;
    }
    if (completed_any) reports_.ReportBytesRead(Uuid(), bytes_read_);
    if (progress_at && Clock::now() - last_progress_ >= kProgressInterval) {
      last_progress_ = Clock::now();
      ReportProgress(*progress_at);
    }
    return !quit_;
  }

  // The body has ended: the last block is the bytes after the last whole
  // one, possibly none, and ends the download once the file is in its
  // place (place_error says why it could not be put there).
  void Finish() {
    if (block_fill_ == 0 && streamer_.QuitAsked() && streamer_.TakeQuit()) {
      quit_ = true;
      return;
    }
    if (sink_ >= 0) ::close(std::exchange(sink_, -1));
    if (Status placed = streamer_.PlaceFile(); !placed.ok()) {
      place_error_ = placed.message();
      return;
    }
    reports_.ReportBytesRead(Uuid(), bytes_read_);
    // The last block shows the download complete, due or not.
    BlockDone();
    ReportProgress(bytes_read_);
    streamer_.ReportStatus(reports_, DownloaderStatus::FINISHED);
  }

  const HttpHead& head() const { return head_; }
  bool quit() const { return quit_; }
  bool start_over() const { return start_over_; }
  // Why the file could not be opened; empty when it was, or was not tried.
  const std::string& sink_error() const { return sink_error_; }
  const std::string& write_error() const { return write_error_; }
  const std::string& place_error() const { return place_error_; }

 private:
  std::string Uuid() const { return streamer_.GetUUID(); }

  // Counts a finished block; true when the block is due for a progress
  // report.
  bool BlockDone() { return block_++ % kProgressEveryBlocks == 0; }

  // Reports the fraction done with `bytes_read` bytes in the file, measured
  // against the record's length as it is now; nothing while it has none.
  void ReportProgress(int64_t bytes_read) {
    const int64_t length = streamer_.Media()->length;
    if (length <= 0) return;
    double fraction = static_cast<double>(bytes_read) / static_cast<double>(length);
    if (fraction != 0) {
      reports_.Put(ReportEvent{std::string(events::kReportProgress), Uuid(), fraction});
    }
  }

  using Clock = std::chrono::steady_clock;

  HttpStreamer& streamer_;
  StreamReports& reports_;
  const int64_t range_from_;
  const int64_t expected_total_;
  Clock::time_point last_progress_{};
  HttpHead head_;
  int sink_ = -1;
  int64_t bytes_read_ = 0;
  size_t block_fill_ = 0;  // bytes of the current, unfinished block
  int64_t block_ = 0;      // the block counter
  bool quit_ = false;
  bool start_over_ = false;
  std::string sink_error_;
  std::string write_error_;
  std::string place_error_;
};

// The first answer of an attempt: a file worth fetching in parts goes to
// the parted download, any other answer to the one-request attempt.
class HttpStreamer::FirstAnswer : public HttpReceiver {
 public:
  FirstAnswer(const std::string& uuid, const std::string& sink, Attempt& single,
              PartedDownload* parted, int64_t asked_from)
      : uuid_(uuid), sink_(sink), target_(&single), parted_(parted), asked_from_(asked_from) {}

  bool OnHead(const HttpHead& head) override {
    if (parted_ != nullptr && PartedDownload::Suits(head, asked_from_)) {
      // As for one request: what the file holds (`asked_from_`) is kept or
      // given back.
      if (Status room = CheckRoomFor(sink_, contentLength(head) - asked_from_); !room.ok()) {
        sink_error_ = room.message();
        return false;
      }
      if (Status began = parted_->Begin(head, asked_from_); !began.ok()) {
        log::Line(log::Red(fmt::format("Streamer failed to open sink file: {}\n", uuid_)));
        sink_error_ = began.message();
        return false;
      }
      target_ = &parted_->FirstReceiver();
      parted_chosen_ = true;
    }
    return target_->OnHead(head);
  }
  bool OnBody(const char* data, size_t size) override { return target_->OnBody(data, size); }

  bool parted() const { return parted_chosen_; }
  const std::string& sink_error() const { return sink_error_; }

 private:
  const std::string uuid_;
  const std::string sink_;
  HttpReceiver* target_;
  PartedDownload* const parted_;
  const int64_t asked_from_;
  bool parted_chosen_ = false;
  std::string sink_error_;
};

HttpStreamer::HttpStreamer(std::shared_ptr<SharedMediaItem> media)
    : HttpStreamer(std::move(media), Services{}) {}

HttpStreamer::HttpStreamer(std::shared_ptr<SharedMediaItem> media, Services services)
    : BaseStreamer(std::move(media)), services_(WithDefaults(std::move(services))) {}

HttpStreamer::~HttpStreamer() { ReleaseTaskThread(transfer_); }

void HttpStreamer::Start() {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    quit_asked_ = false;
    if (running_) return;
    running_ = true;
    finished = std::move(transfer_);
  }
  // The previous task has decided to end and touches nothing any more.
  if (finished.joinable()) finished.join();
  std::lock_guard lock(mu_);
  transfer_ = std::thread([self = shared_from_this()] { self->Run(); });
}

void HttpStreamer::Pause() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  quit_asked_ = true;
  quit_changed_.notify_all();
}

bool HttpStreamer::Transferring() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool HttpStreamer::TakeQuit() {
  std::lock_guard lock(mu_);
  if (!quit_asked_) return false;
  quit_asked_ = false;
  running_ = false;
  run_ended_ = true;
  return true;
}

bool HttpStreamer::WaitOrQuit(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!quit_changed_.wait_for(lock, wait, [&] { return quit_asked_.load(); })) return false;
  quit_asked_ = false;
  running_ = false;
  run_ended_ = true;
  return true;
}

void HttpStreamer::EndRun() {
  std::lock_guard lock(mu_);
  running_ = false;
  run_ended_ = true;
}

void HttpStreamer::Run() {
  run_ended_ = false;
  // One transfer writes a file at a time: one of another streamer that was
  // asked to stop a moment ago may still be writing its last piece. A stop
  // asked for meanwhile ends this run.
  SinkClaim claim(getSink(), [this] { return QuitAsked() && TakeQuit(); });
  if (!claim.held()) return;
  resuming_ = false;
  fruitless_resumes_ = 0;
  parted_start_overs_ = 0;
  most_on_disk_ = sinkSize();
  bool redownload = false;
  std::string failure;
  try {
    for (;;) {
      Next next = startImpl(redownload);
      if (next == Next::kEnd) return;
      redownload = next == Next::kFromStart;
      // The file starts again from nothing: any byte it gets is new.
      if (redownload) most_on_disk_ = 0;
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  log::Line("ERROR: ", GetUUID(), failure);
  // A run that has ended may already have been followed by a new Start.
  if (run_ended_) return;
  Fail(services_.reports(), "The download stopped on an internal error: " + failure);
}

HttpStreamer::Next HttpStreamer::startImpl(bool redownload) {
  StreamReports& reports = services_.reports();
  const std::string uuid = GetUUID();
  const std::string source = getSource();
  if (source.empty()) {
    log::Line("ERROR: ", uuid, "the item has no address to download");
    return Fail(reports,
                "The item has no address to download from; refresh it to resolve its page again.");
  }

  if (Status sink = CheckSink(redownload); !sink.ok()) {
    log::Line("ERROR: ", uuid, sink.message());
    return Fail(reports, sink.message());
  }

  // A download fetched in parts goes on with what its map says is missing.
  // A map that vouches for nothing means starting over.
  const std::string map_path = PartMapPath(Media()->meta.path);
  std::error_code ignored;
  if (redownload) {
    std::filesystem::remove(map_path, ignored);
  } else if (std::filesystem::exists(map_path, ignored)) {
    if (!PartsAllowed()) return Next::kFromStart;
    PartedDownload parted(PartedSetup(reports));
    if (Status resumed = parted.Resume(); !resumed.ok()) {
      log::Line("ERROR: ", uuid, resumed.message() + "; the download starts over");
      return Next::kFromStart;
    }
    if (Status room = CheckRoomFor(getSink(), parted.BytesMissing()); !room.ok()) {
      return Fail(reports, room.message());
    }
    HttpTransfers transfers;
    return AfterParted(reports, parted.Run(transfers));
  }

  const int64_t on_disk = redownload ? 0 : sinkSize();
  HttpGetOptions options;
  if (on_disk > 0) options.range_from = on_disk;
  options.stall_limit = GetTimings().stall_limit;
  options.keep_going = [this] { return !QuitAsked(); };
  options.headers = RequestHeaders(Media()->meta.http_headers);
  // The record keeps the length the first answer gave: a continuation of
  // another length is of a file that has changed.
  Attempt attempt(*this, reports, on_disk, on_disk > 0 ? Media()->length : 0);
  PartedDownload parted(PartedSetup(reports));
  FirstAnswer first(uuid, getSink(), attempt, PartsAllowed() ? &parted : nullptr, on_disk);
  HttpTransfers transfers;
  const HttpTransfers::Id first_id = transfers.Add(source, options, first);
  std::optional<HttpGetOutcome> ended;
  while (!ended && !first.parted()) {
    for (HttpTransfers::Ended& done : transfers.Run(PartedDownload::kPoll)) {
      ended = std::move(done.outcome);
    }
  }
  if (first.parted()) {
    return AfterParted(reports, parted.Run(transfers, first_id, std::move(ended)));
  }
  const HttpGetOutcome outcome = std::move(*ended);

  if (attempt.quit()) return Next::kEnd;
  if (!first.sink_error().empty()) return Fail(reports, first.sink_error());
  if (!attempt.sink_error().empty()) return Fail(reports, attempt.sink_error());
  if (outcome.end == HttpGetOutcome::End::kStopped && !attempt.start_over() &&
      attempt.head().status == 0) {
    // Stopped while waiting for the answer.
    return TakeQuit() ? Next::kEnd : Next::kResume;
  }
  if (outcome.end == HttpGetOutcome::End::kNoAnswer) {
    // A server that went away while a broken-off body is being resumed may
    // come back; one that never answered is not waited for.
    if (resuming_) return Resume(reports, outcome.error);
    return Fail(reports, "The server cannot be reached: " + outcome.error);
  }

  const long status = attempt.head().status;
  if (status == 416 || attempt.start_over() || (status != 200 && status != 206)) {
    return Refused(reports, attempt.head(), outcome.request_headers,
                   options.range_from.has_value());
  }

  switch (outcome.end) {
    case HttpGetOutcome::End::kComplete:
      attempt.Finish();
      if (attempt.quit()) return Next::kEnd;
      if (!attempt.place_error().empty()) return Fail(reports, attempt.place_error());
      EndRun();
      return Next::kEnd;
    case HttpGetOutcome::End::kStopped:
      // Stopped by the stop poll while waiting for more of the body.
      if (attempt.write_error().empty()) return TakeQuit() ? Next::kEnd : Next::kResume;
      log::Line("ERROR: ", uuid, attempt.write_error());
      return Fail(reports,
                  "The download cannot be saved to " + getSink() + ": " + attempt.write_error());
    case HttpGetOutcome::End::kBodyBroken:
    case HttpGetOutcome::End::kNoAnswer:  // taken care of above
      break;
  }
  return Resume(reports, outcome.error);
}

HttpStreamer::Next HttpStreamer::Refused(StreamReports& reports, const HttpHead& head,
                                         const std::string& request_headers, bool ranged) {
  const long status = head.status;
  std::string refresh_failure;
  if ((status == 403 || status == 404) && maxRefreshTimes > 0) {
    Status refreshed = services_.refresh(GetUUID());
    if (refreshed.ok()) {
      if (WaitOrQuit(GetTimings().retry_wait)) return Next::kEnd;
      --maxRefreshTimes;
      return Next::kResume;
    }
    refresh_failure = refreshed.message();
  }
  // Asked again without a range; an answer that cannot be placed even then
  // would only be asked for again and again.
  if ((status == 416 || status == 200 || status == 206) && ranged) return Next::kFromStart;
  debugResponse(head, request_headers);
  return Fail(reports, RefusalReason(head, refresh_failure));
}

HttpStreamer::Next HttpStreamer::AfterParted(StreamReports& reports,
                                             PartedDownload::Outcome outcome) {
  switch (outcome.end) {
    case PartedDownload::End::kFinished:
      if (Status placed = PlaceFile(); !placed.ok()) return Fail(reports, placed.message());
      ReportStatus(reports, DownloaderStatus::FINISHED);
      EndRun();
      return Next::kEnd;
    case PartedDownload::End::kStopped:
      return TakeQuit() ? Next::kEnd : Next::kResume;
    case PartedDownload::End::kStartOver:
      ++parted_start_overs_;
      return Next::kFromStart;
    case PartedDownload::End::kRefused:
      return Refused(reports, outcome.head, outcome.request_headers, true);
    case PartedDownload::End::kFailed:
      break;
  }
  return Fail(reports, outcome.reason);
}

PartedDownload::Setup HttpStreamer::PartedSetup(StreamReports& reports) {
  PartedDownload::Setup setup;
  setup.uuid = GetUUID();
  setup.url = getSource();
  setup.headers = RequestHeaders(Media()->meta.http_headers);
  setup.sink = getSink();
  setup.map = PartMapPath(Media()->meta.path);
  const Timings timings = GetTimings();
  setup.stall_limit = timings.stall_limit;
  setup.resume_wait = timings.resume_wait;
  setup.resume_wait_growth = kResumeWaitGrowth;
  setup.resumes_without_data = kResumesWithoutData;
  setup.block_bytes = kBlockBytes;
  setup.progress_every_blocks = kProgressEveryBlocks;
  setup.progress_interval = kProgressInterval;
  setup.reports = &reports;
  setup.record_length = [this] { return Media()->length; };
  setup.stop_asked = [this] { return QuitAsked(); };
  return setup;
}

HttpStreamer::Next HttpStreamer::Resume(StreamReports& reports, const std::string& error) {
  log::Line("ERROR: ", GetUUID(), error);
  resuming_ = true;
  const int64_t on_disk = sinkSize();
  if (on_disk > most_on_disk_) {
    most_on_disk_ = on_disk;
    fruitless_resumes_ = 0;
  } else if (++fruitless_resumes_ >= kResumesWithoutData) {
    return Fail(reports, fmt::format("The connection to the server broke off, and {} attempts in a "
                                     "row to resume the download brought no data; the last one "
                                     "ended with: {}",
                                     kResumesWithoutData, error));
  }
  std::chrono::milliseconds wait = GetTimings().resume_wait;
  for (int i = 0; i < fruitless_resumes_; ++i) wait *= kResumeWaitGrowth;
  if (WaitOrQuit(wait)) return Next::kEnd;
  return Next::kResume;
}

HttpStreamer::Next HttpStreamer::Fail(StreamReports& reports, const std::string& reason) {
  // The reason goes first: the report intake stores the failure with it, and
  // the status that follows only reaches the front ends. The bytes on disk
  // stay whatever the reason (a full disk among them): a start goes on from
  // them.
  reports.Put(ReportEvent{std::string(events::kReportError), GetUUID(), reason});
  ReportStatus(reports, DownloaderStatus::ERRORS);
  EndRun();
  return Next::kEnd;
}

void HttpStreamer::debugResponse(const HttpHead& head, const std::string& request_headers) const {
  log::Line(log::Red(fmt::format("Streamer failed to open remote url: {}\n", GetUUID())));
  log::Line("--------------------");
  log::Line(*Media());
  log::Line("--------------------");
  log::Line(request_headers.substr(0, request_headers.find_last_not_of("\r\n") + 1));
  log::Line("--------------------");
  log::Line(HeadText(head));
  log::Line("--------------------");
}

Result<int> HttpStreamer::openSink(bool append) const {
  const std::string path = getSink();
  // A folder that cannot be made shows up as a file that cannot be opened,
  // and is the better reason then.
  Status folder = MakeFolders(FolderOf(path));
  // A link put at the path after the check is not followed out of the folder.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  const int sink = ::open(path.c_str(), flags, kSinkMode);
  if (sink >= 0) return sink;
  const int error = errno;
  if (!folder.ok()) return Status::Error("The download cannot be saved: " + folder.message());
  return Status::Error("The download cannot be saved to " + path + ": " + std::strerror(error));
}

Status HttpStreamer::CheckSink(bool redownload) {
  std::shared_ptr<const rpc::MediaItem> item = Media();
  const std::string& path = item->meta.path;
  // Inside the movie folder, or the file the engine made for this record
  // before the movie folder moved.
  if (Status trusted = CheckFileTrusted(item->meta, services_.movie_folder(), "The download file");
      !trusted.ok()) {
    return trusted;
  }
  std::error_code ignored;
  // A record stored before the engine noted the files it made counts its
  // file as its own once an answer was written into it (the answer's length
  // is stored as the file is opened).
  const bool own = FileReserved(*item) || item->length != 0 ||
                   std::filesystem::exists(PartMapPath(path), ignored);
  const std::string sink = getSink();
  struct stat file {};
  // A regular file the download may write into, by what it holds and whom
  // the record says it belongs to.
  auto takes = [&](const struct stat& found) {
    return redownload || found.st_size == 0 || sink_own_ || own;
  };
  struct stat unfinished {};
  if (sink != path && ::lstat(path.c_str(), &file) == 0) {
    // An earlier engine wrote the unfinished file under its final name: the
    // download goes on in it, under the name of an unfinished one.
    if (S_ISREG(file.st_mode) && takes(file) && ::lstat(sink.c_str(), &unfinished) != 0 &&
        AdoptUnfinished(path)) {
      log::Line("Streamer took up", path, "as", sink);
    } else if (!S_ISREG(file.st_mode)) {
      return Status::Error("The download file " + path +
                           " is not a regular file; it is left as it is.");
    } else if (file.st_size > 0) {
      // Something put at the name beside the unfinished file: it would stop
      // the whole file from taking its place.
      return Status::Error("The file " + path +
                           " was not made by this download; it is left as it is. Move it away "
                           "and start the download again.");
    }
  }
  if (::lstat(sink.c_str(), &file) != 0) {
    sink_own_ = true;
    return Status();
  }
  if (!S_ISREG(file.st_mode)) {
    return Status::Error("The download file " + sink +
                         " is not a regular file; it is left as it is.");
  }
  if (takes(file)) {
    sink_own_ = true;
    return Status();
  }
  return Status::Error("The file " + sink +
                       " was not made by this download; it is left as it is. Move it away "
                       "and start the download again.");
}

int64_t HttpStreamer::sinkSize() const {
  struct stat file {};
  if (::stat(getSink().c_str(), &file) != 0) return 0;
  return file.st_size;
}

std::string HttpStreamer::getSource() const {
  std::shared_ptr<const rpc::MediaItem> item = Media();
  return item->chunks.empty() ? std::string() : item->chunks.front().url;
}

std::string HttpStreamer::getSink() const {
  std::shared_ptr<const rpc::MediaItem> item = Media();
  return services_.in_place ? item->meta.path : UnfinishedPath(item->meta.path);
}

Status HttpStreamer::PlaceFile() const {
  if (services_.in_place) return Status();
  return PlaceWhole(getSink(), Media()->meta.path);
}

void HttpStreamer::ReportStatus(StreamReports& reports, DownloaderStatus::type status) const {
  reports.Put(ReportEvent{std::string(events::kReportStatus), GetUUID(), status});
}

}  // namespace strandway
