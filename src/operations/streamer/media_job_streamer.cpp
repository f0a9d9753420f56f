#include "operations/streamer/media_job_streamer.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/event.h"
#include "base/log.h"
#include "base/task_thread.h"
#include "media/audio_convert.h"
#include "media/media_container.h"
#include "media/media_job.h"
#include "media/stream_merge.h"
#include "models/base64.h"
#include "models/media_database.h"
#include "models/media_paths.h"
#include "models/reserved_file.h"
#include "models/unfinished_file.h"
#include "operations/media_refresh.h"
#include "operations/streamer/http_streamer.h"
#include "operations/streamer/media_parts.h"
#include "operations/streamer/part_map.h"
#include "operations/streamer/report_client.h"
#include "operations/streamer/sink_claims.h"
#include "utils/room_check.h"

namespace strandway {

using rpc::DownloaderStatus;

namespace {

MediaJobStreamer::Services WithDefaults(MediaJobStreamer::Services services) {
  if (!services.reports) services.reports = []() -> StreamReports& { return GetReportClient(); };
  if (!services.refresh) services.refresh = RefreshMediaItemExpired;
  if (!services.movie_folder) services.movie_folder = [] { return MovieFolder(); };
  if (!services.merge) services.merge = MergeStreams;
  if (!services.convert) services.convert = ConvertAudio;
  return services;
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() !=
         std::filesystem::file_type::not_found;
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The record's title as its text, for the result's metadata.
std::string TitleOf(const rpc::MediaItem& record) {
  Result<std::string> title = DecodeBase64(record.meta.title);
  return title.ok() ? title.value() : std::string();
}

}  // namespace

// What the part downloads of one run have reported: their lengths, bytes on
// disk and ends. The parts write it from their tasks; the streamer's task
// reads it and reports the whole.
class MediaJobStreamer::Tally {
 public:
  struct Entry {
    int64_t length = 0;  // 0: not known yet
    int64_t bytes = 0;
    bool finished = false;
    std::optional<DownloaderStatus::type> ended;  // a status other than FINISHED
    std::optional<std::string> error;             // the reason reported before it
  };

  explicit Tally(size_t parts) : entries(parts) {}

  std::mutex mu;
  std::condition_variable changed;
  std::vector<Entry> entries;  // guarded by mu
  bool progress_due = false;   // guarded by mu
  bool news = false;           // guarded by mu: a length, progress or end came
};

// The reports of one part's download: taken into the run's tally instead of
// being sent. The part's record takes the length its answer gave, as the
// library would give it to a lone download.
class MediaJobStreamer::PartReports : public StreamReports {
 public:
  PartReports(std::shared_ptr<Tally> tally, size_t index, std::shared_ptr<SharedMediaItem> media)
      : tally_(std::move(tally)), index_(index), media_(std::move(media)) {}

  Status ReportBytesRead(const std::string&, int64_t bytes) override {
    std::lock_guard lock(tally_->mu);
    tally_->entries[index_].bytes = bytes;
    return Status();
  }

  bool Put(ReportEvent report) override {
    std::lock_guard lock(tally_->mu);
    Tally::Entry& entry = tally_->entries[index_];
    if (report.Event == events::kReportLength) {
      if (const auto* length = std::get_if<int64_t>(&report.Value)) {
        entry.length = *length;
        // The part's record is this run's alone; its lock is a leaf.
        rpc::MediaItem item = *media_->Get();
        item.length = *length;
        media_->Set(std::move(item));
      }
    } else if (report.Event == events::kReportBytesRead) {
      if (const auto* bytes = std::get_if<int64_t>(&report.Value)) entry.bytes = *bytes;
      return true;
    } else if (report.Event == events::kReportProgress) {
      tally_->progress_due = true;
    } else if (report.Event == events::kReportStatus) {
      if (const auto* status = std::get_if<DownloaderStatus::type>(&report.Value)) {
        if (*status == DownloaderStatus::FINISHED) {
          entry.finished = true;
        } else {
          entry.ended = *status;
        }
      }
    } else if (report.Event == events::kReportError) {
      if (const auto* reason = std::get_if<std::string>(&report.Value)) entry.error = *reason;
      return true;
    } else {
      return true;
    }
    tally_->news = true;
    tally_->changed.notify_all();
    return true;
  }

 private:
  const std::shared_ptr<Tally> tally_;
  const size_t index_;
  const std::shared_ptr<SharedMediaItem> media_;
};

MediaJobStreamer::MediaJobStreamer(std::shared_ptr<SharedMediaItem> media)
    : MediaJobStreamer(std::move(media), Services{}) {}

MediaJobStreamer::MediaJobStreamer(std::shared_ptr<SharedMediaItem> media, Services services)
    : BaseStreamer(std::move(media)), services_(WithDefaults(std::move(services))) {}

MediaJobStreamer::~MediaJobStreamer() { ReleaseTaskThread(task_); }

void MediaJobStreamer::Start() {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    quit_asked_ = false;
    if (running_) return;
    running_ = true;
    finished = std::move(task_);
  }
  // The previous task has decided to end: it only pauses its downloads.
  if (finished.joinable()) finished.join();
  std::lock_guard lock(mu_);
  task_ = std::thread([self = shared_from_this()] { self->Run(); });
}

void MediaJobStreamer::Pause() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  quit_asked_ = true;
}

bool MediaJobStreamer::Working() const {
  std::lock_guard lock(mu_);
  return running_;
}

void MediaJobStreamer::SetMedia(const rpc::MediaItem& item) {
  BaseStreamer::SetMedia(item);
  std::vector<Part> parts;
  std::shared_ptr<Tally> tally;
  {
    std::lock_guard lock(mu_);
    parts = parts_;
    tally = tally_;
  }
  if (!tally) return;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    // A record that no longer has the part's stream leaves the part as it
    // was: its download ends with its own failure, if any.
    if (!part.role.empty() && !ChunkOfRole(item, part.role)) continue;
    if (part.role.empty() && item.chunks.empty()) continue;
    std::lock_guard lock(tally->mu);
    part.media->Set(PartRecord(item, part, tally->entries[i].length));
  }
}

bool MediaJobStreamer::TakeQuit() {
  std::lock_guard lock(mu_);
  if (!quit_asked_) return false;
  quit_asked_ = false;
  running_ = false;
  return true;
}

void MediaJobStreamer::EndRun() {
  std::lock_guard lock(mu_);
  running_ = false;
}

void MediaJobStreamer::Run() {
  std::string failure;
  try {
    RunSteps();
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  log::Line("ERROR: ", GetUUID(), failure);
  {
    std::lock_guard lock(mu_);
    // A run that has ended may already have been followed by a new Start.
    if (!running_) return;
  }
  Fail(services_.reports(), "The download stopped on an internal error: " + failure);
}

rpc::MediaItem MediaJobStreamer::PartRecord(const rpc::MediaItem& record, const Part& part,
                                            int64_t length) const {
  rpc::MediaItem item = record;
  rpc::MediaChunk chunk;
  if (part.role.empty()) {
    if (!record.chunks.empty()) chunk = record.chunks.front();
  } else if (std::optional<rpc::MediaChunk> found = ChunkOfRole(record, part.role)) {
    chunk = *found;
  }
  item.chunks = {chunk};
  item.meta.path = part.path;
  // Made by the engine beside the record's own file, which was checked.
  MarkFileReserved(item);
  item.length = length;
  return item;
}

void MediaJobStreamer::RunSteps() {
  StreamReports& reports = services_.reports();
  std::shared_ptr<const rpc::MediaItem> record = Media();
  const std::string path = record->meta.path;
  if (Status trusted =
          CheckFileTrusted(record->meta, services_.movie_folder(), "The download file");
      !trusted.ok()) {
    log::Line("ERROR: ", GetUUID(), trusted.message());
    Fail(reports, trusted.message());
    return;
  }

  std::vector<Part> parts;
  if (AudioChoiceOf(*record) != AudioChoice::kNone) {
    // Only the audio is converted: of a pair, the audio stream alone is
    // downloaded.
    parts.push_back(Part{IsStreamPair(*record) ? kAudioRole : "", SourcePartPath(path), {}, {}});
  } else {
    parts.push_back(Part{kVideoRole, VideoPartPath(path), {}, {}});
    parts.push_back(Part{kAudioRole, AudioPartPath(path), {}, {}});
  }

  // Only a whole result is renamed onto the path, and the downloads are
  // deleted after that: a file at the path is the result, whatever is left
  // beside it. (An output of an engine from before, which deleted the
  // downloads first, is whole when they are gone.)
  const std::vector<std::string> intermediate = MediaPartPaths(path);
  const bool downloads_gone = std::none_of(intermediate.begin(), intermediate.end() - 1,
                                           [](const std::string& file) { return Exists(file); });
  if (downloads_gone && Exists(OutPartPath(path))) {
    if (Status placed = PlaceResult(); !placed.ok()) {
      Fail(reports, placed.message());
      return;
    }
  }
  if (FileBytes(path) > 0) {
    RemoveFile(OutPartPath(path));
    ReportStatus(reports, AudioChoiceOf(*record) != AudioChoice::kNone
                              ? DownloaderStatus::CONVERTED
                              : DownloaderStatus::FINISHED);
    RemoveDownloads(path);
    EndRun();
    return;
  }

  if (Download(reports, parts) != Done::kYes) return;
  MakeResult(reports, parts);
}

MediaJobStreamer::Done MediaJobStreamer::Download(StreamReports& reports,
                                                  const std::vector<Part>& planned) {
  const std::string uuid = GetUUID();
  auto tally = std::make_shared<Tally>(planned.size());
  std::vector<Part> running;
  std::vector<size_t> running_index;
  std::shared_ptr<const rpc::MediaItem> record = Media();
  std::map<std::string, int64_t> known_lengths;
  {
    std::lock_guard lock(mu_);
    known_lengths = part_lengths_;
  }
  for (size_t i = 0; i < planned.size(); ++i) {
    if (PartComplete(planned[i].path)) {
      tally->entries[i].length = tally->entries[i].bytes = FileBytes(planned[i].path);
      tally->entries[i].finished = true;
      continue;
    }
    Part part = planned[i];
    const int64_t length = known_lengths.count(part.path) ? known_lengths[part.path] : 0;
    tally->entries[i].length = length;
    part.media = std::make_shared<SharedMediaItem>(PartRecord(*record, part, length));
    HttpStreamer::Services services;
    auto part_reports = std::make_shared<PartReports>(tally, i, part.media);
    services.reports = [part_reports]() -> StreamReports& { return *part_reports; };
    services.refresh = services_.refresh;
    services.movie_folder = services_.movie_folder;
    // The part's own name is not the result's: it is written in place.
    services.in_place = true;
    part.streamer = std::make_shared<HttpStreamer>(part.media, std::move(services));
    running.push_back(part);
    running_index.push_back(i);
  }
  {
    std::lock_guard lock(mu_);
    parts_ = running;
    tally_ = tally;
  }
  auto stop_parts = [&] {
    for (const Part& part : running) part.streamer->Pause();
    std::lock_guard tally_lock(tally->mu);
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < planned.size(); ++i) {
      if (tally->entries[i].length > 0) part_lengths_[planned[i].path] = tally->entries[i].length;
    }
    parts_.clear();
    tally_.reset();
  };
  if (QuitAsked() && TakeQuit()) {
    stop_parts();
    return Done::kStopped;
  }
  for (const Part& part : running) part.streamer->Start();

  // A part is noted complete as soon as its own download ends, not once
  // both have: a pause or a killed engine while the other part is under
  // way must not cost the finished one a download again.
  // A part's task reports its end just before it lets go of its file.
  auto note_complete = [&](const Part& part) {
    for (int i = 0; i < 500 && part.streamer->Transferring(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!MarkPartComplete(part.path)) {
      log::Line("ERROR: ", uuid, "the finished download " + part.path + " cannot be noted");
    }
  };
  std::vector<bool> noted(running.size(), false);
  int64_t sent_length = 0;
  int64_t sent_bytes = 0;
  double sent_fraction = 0;
  for (;;) {
    std::vector<Tally::Entry> entries;
    bool progress_due = false;
    {
      std::unique_lock lock(tally->mu);
      tally->changed.wait_for(lock, kGatherInterval, [&] { return tally->news || QuitAsked(); });
      tally->news = false;
      progress_due = std::exchange(tally->progress_due, false);
      entries = tally->entries;
    }
    if (QuitAsked() && TakeQuit()) {
      stop_parts();
      return Done::kStopped;
    }
    int64_t length = 0;
    int64_t bytes = 0;
    bool lengths_known = true;
    bool all_finished = true;
    const Tally::Entry* failed = nullptr;
    for (const Tally::Entry& entry : entries) {
      lengths_known = lengths_known && entry.length > 0;
      length += entry.length;
      bytes += entry.finished ? entry.length : entry.bytes;
      all_finished = all_finished && entry.finished;
      if (entry.ended && failed == nullptr) failed = &entry;
    }
    if (failed != nullptr) {
      stop_parts();
      if (failed->error)
        reports.Put(ReportEvent{std::string(events::kReportError), uuid, *failed->error});
      ReportStatus(reports, *failed->ended);
      EndRun();
      return Done::kFailed;
    }
    if (lengths_known && length != sent_length) {
      sent_length = length;
      reports.Put(ReportEvent{std::string(events::kReportLength), uuid, length});
    }
    if (bytes != sent_bytes) {
      sent_bytes = bytes;
      reports.ReportBytesRead(uuid, bytes);
    }
    if (lengths_known && (progress_due || all_finished)) {
      const double fraction =
          std::min(1.0, static_cast<double>(bytes) / static_cast<double>(length));
      if (fraction > sent_fraction) {
        sent_fraction = fraction;
        reports.Put(ReportEvent{std::string(events::kReportProgress), uuid, fraction});
      }
    }
    for (size_t r = 0; r < running.size(); ++r) {
      if (!noted[r] && entries[running_index[r]].finished) {
        note_complete(running[r]);
        noted[r] = true;
      }
    }
    if (all_finished) break;
  }
  {
    std::lock_guard lock(mu_);
    parts_.clear();
    tally_.reset();
  }
  return Done::kYes;
}

MediaJobStreamer::Done MediaJobStreamer::MakeResult(StreamReports& reports,
                                                    const std::vector<Part>& parts) {
  std::shared_ptr<const rpc::MediaItem> record = Media();
  const std::string path = record->meta.path;
  const std::string out = OutPartPath(path);
  const AudioChoice audio = AudioChoiceOf(*record);
  // The output of an earlier run that was asked to stop a moment ago may
  // still be written.
  SinkClaim claim(out, [this] { return QuitAsked() && TakeQuit(); });
  if (!claim.held()) return Done::kStopped;
  // The result is about as large as what it is made from: a stream copy of
  // both streams, or audio converted from its source (an estimate).
  RemoveFile(out);
  int64_t sources = 0;
  for (const Part& part : parts) sources += FileBytes(part.path);
  const RoomNeed need =
      audio != AudioChoice::kNone
          ? RoomNeed{"Converting its audio", " (an estimate: the size of its source)"}
          : RoomNeed{"Joining its video and audio", " (about the size of the two)"};
  if (Status room = CheckRoomFor(out, sources, platform::RoomAt, need); !room.ok()) {
    return Fail(reports, room.message());
  }
  MediaJob job;
  job.stopped = [this] { return QuitAsked(); };
  for (;;) {
    RemoveFile(out);
    Status made;
    std::string failure;
    if (audio != AudioChoice::kNone) {
      AudioInput in;
      in.source_path = parts.front().path;
      in.out_path = out;
      in.output = audio == AudioChoice::kMp3 ? AudioOutput::kMp3 : AudioOutput::kM4a;
      in.title = TitleOf(*record);
      made = services_.convert(in, job);
      failure = "The audio could not be converted: ";
    } else {
      MergeInput in;
      in.video_path = parts[0].path;
      in.audio_path = parts[1].path;
      in.out_path = out;
      in.container = ContainerForExtension(record->extension);
      in.title = TitleOf(*record);
      made = services_.merge(in, job);
      failure = "The video and audio could not be merged: ";
    }
    if (QuitAsked() && TakeQuit()) {
      RemoveFile(out);
      return Done::kStopped;
    }
    if (made.ok()) break;
    // Stopped by a pause that a start withdrew since: made again.
    if (made.message().find(kMediaJobStopped) != std::string::npos) continue;
    RemoveFile(out);
    log::Line("ERROR: ", GetUUID(), failure + made.message());
    // The downloads stay, noted complete: a start makes the result again
    // without downloading anything.
    return Fail(reports, failure + made.message());
  }
  if (Status placed = PlaceResult(); !placed.ok()) return Fail(reports, placed.message());
  ReportStatus(reports, audio != AudioChoice::kNone ? DownloaderStatus::CONVERTED
                                                    : DownloaderStatus::FINISHED);
  RemoveDownloads(path);
  EndRun();
  return Done::kYes;
}

void MediaJobStreamer::RemoveDownloads(const std::string& path) {
  for (const std::string& part : {VideoPartPath(path), AudioPartPath(path), SourcePartPath(path)}) {
    RemoveFile(PartMapPath(part));
    RemoveFile(part);
  }
}

Status MediaJobStreamer::PlaceResult() {
  const std::string path = Media()->meta.path;
  if (Status placed = PlaceWhole(OutPartPath(path), path); !placed.ok()) return placed;
  DropReservation(path);
  return Status();
}

MediaJobStreamer::Done MediaJobStreamer::Fail(StreamReports& reports, const std::string& reason) {
  // What was downloaded stays, a full disk or not: a start goes on from it.
  reports.Put(ReportEvent{std::string(events::kReportError), GetUUID(), reason});
  ReportStatus(reports, DownloaderStatus::ERRORS);
  EndRun();
  return Done::kFailed;
}

void MediaJobStreamer::ReportStatus(StreamReports& reports, DownloaderStatus::type status) {
  reports.Put(ReportEvent{std::string(events::kReportStatus), GetUUID(), status});
}

}  // namespace strandway
