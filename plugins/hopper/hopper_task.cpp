#include "hopper/hopper_task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/event.h"
#include "base/log.h"
#include "hopper/bounded_fetch.h"
#include "hopper/dash_tracks.h"
#include "hopper/file_gate.h"
#include "hopper/mpd.h"
#include "hopper/stream_joiner.h"
#include "hopper/stream_room.h"
#include "media/audio_convert.h"
#include "media/media_job.h"
#include "models/unfinished_file.h"
#include "operations/streamer/report_client.h"
#include "utils/room_check.h"
#include "utils/text.h"

namespace strandway::hopper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often progress reaches the engine.
constexpr std::chrono::seconds kReportInterval{1};
// The largest key file read; a key is 16 bytes.
constexpr size_t kMaxKeyBytes = 1024;
// Live playlists that cannot be read this many times in a row end the
// recording with the error.
constexpr int kLiveReadAttempts = 3;
// A live playlist that lists no new segment for this many target durations
// has ended without saying so: the recording ends as a pause ends it.
constexpr double kLiveStaleTargetDurations = 10;
// The longest target duration taken, in seconds, for the waits between
// reloads and for the bound above.
constexpr double kLongestTargetDuration = 60;
// The file in the segment folder that says which stream its segments are of.
constexpr char kStreamFile[] = "stream.json";
// The file in the segment folder of a live recording that lists its files
// in order, one a line.
constexpr char kRecordingFile[] = "recording.txt";

// Reports to the engine about one task.
class TaskReporter {
 public:
  explicit TaskReporter(std::string uuid) : uuid_(std::move(uuid)), client_(GetReportClient()) {}

  void Downloading() { client_.ReportStatus(uuid_, rpc::DownloaderStatus::DOWNLOADING); }
  void Duration(double seconds) { client_.ReportDuration(uuid_, seconds); }

  // Bytes so far, the total expected and the fraction done; sent at most
  // once a second. The fraction never goes back and stays below 1 until
  // Finished.
  void Progress(int64_t bytes, int64_t expected, double fraction) {
    fraction_ = std::max(fraction_, std::min(fraction, 0.99));
    const Clock::time_point now = Clock::now();
    if (now - last_ < kReportInterval) return;
    last_ = now;
    Put(events::kReportLength, std::max(bytes, expected));
    Put(events::kReportBytesRead, bytes);
    if (fraction_ > 0) Put(events::kReportProgress, fraction_);
  }

  // FINISHED, or CONVERTED for a file converted to audio.
  void Finished(int64_t size, rpc::DownloaderStatus::type status) {
    Put(events::kReportLength, size);
    Put(events::kReportBytesRead, size);
    Put(events::kReportProgress, 1.0);
    client_.ReportStatus(uuid_, status);
  }

  // The reason first, then the status, in this order.
  void Failed(const std::string& reason) {
    Put(events::kReportError, reason);
    client_.ReportStatus(uuid_, rpc::DownloaderStatus::ERRORS);
  }

 private:
  void Put(std::string_view event, ReportValue value) {
    client_.Put(ReportEvent{std::string(event), uuid_, std::move(value)});
  }

  const std::string uuid_;
  ReportClient& client_;
  Clock::time_point last_{};
  double fraction_ = 0;
};

namespace {

// The names of a track's files in the segment folder.
struct TrackNames {
  const char* segment;  // "Seg_" -> Seg_1.ts
  const char* init;     // "Init_" -> Init_1.ts
  const char* label;    // "segment" -> "segment 3 of 10"
};
constexpr TrackNames kTrackNames[] = {{"Seg_", "Init_", "segment"},
                                      {"Audio_", "AudioInit_", "audio segment"}};

std::string FileName(const char* prefix, size_t number) {
  return prefix + std::to_string(number) + ".ts";
}

bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

int64_t FileSize(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// An error for a stream the plug-in must not write: DRM or an unknown
// encryption.
Status CheckEncryption(const MediaPlaylist& playlist) {
  for (const MediaSegment& segment : playlist.segments) {
    if (segment.key.method == SegmentKey::Method::kOther) {
      return Status::Error("the stream is protected with " + segment.key.method_name +
                           " (DRM), which Strandway cannot download");
    }
  }
  return Status();
}

// What a segment's file must hold: a segment behind an init section is fMP4
// (or MPEG-TS whose tables the init section holds), any other MPEG-TS or
// packed audio.
SegmentFormat FormatOf(const MediaSegment& segment) {
  return segment.map >= 0 ? SegmentFormat::kFmp4OrMpegTs : SegmentFormat::kMpegTsOrPackedAudio;
}

double TotalDuration(const MediaPlaylist& playlist) {
  double total = 0;
  for (const MediaSegment& segment : playlist.segments) total += segment.duration;
  return total;
}

struct Read {
  Playlist playlist;
  std::string final_url;
};

// Parses the playlist `fetched` from `url`; `what` names it in errors.
Result<Read> ParseRead(Fetched fetched, const std::string& url, const std::string& what) {
  Result<Playlist> parsed = ParsePlaylist(fetched.body, fetched.final_url);
  if (!parsed.ok()) return parsed.status().Prefixed(what + " " + url + ": ");
  return Read{std::move(parsed).value(), std::move(fetched.final_url)};
}

// Reads and parses the playlist at `url`; `what` names it in errors.
Result<Read> ReadPlaylist(const std::string& url, const std::string& what,
                          const RequestHeaders& headers, const std::atomic<bool>& stop) {
  Result<Fetched> fetched = FetchBounded(url, headers, kMaxPlaylistBytes, stop);
  if (!fetched.ok()) return fetched.status().Prefixed(what + " " + url + ": ");
  return ParseRead(std::move(fetched).value(), url, what);
}

// Whether the text read from `url` is a DASH manifest rather than an HLS
// playlist: by its text, or by its name when the text is neither.
bool IsDashManifest(const Fetched& fetched, const std::string& url) {
  if (LooksLikeMpd(fetched.body)) return true;
  const std::string_view text = Trim(fetched.body);
  if (text.substr(0, 7) == "#EXTM3U" || text.substr(0, 10) == "\xEF\xBB\xBF#EXTM3U") return false;
  for (const std::string& address : {fetched.final_url, url}) {
    std::string path = AsciiLower(address.substr(0, address.find_first_of("?#")));
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mpd") == 0) return true;
  }
  return false;
}

// Waits for `duration` or until `stop` is set.
void WaitUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  const Clock::time_point end = Clock::now() + duration;
  while (!stop.load() && Clock::now() < end) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - Clock::now()));
  }
}

}  // namespace

HopperTask::HopperTask(TaskDescription description, std::shared_ptr<HopperTask> previous)
    : task_(std::move(description)),
      folder_(task_.path + "_tmp"),
      join_target_(task_.audio.empty() ? task_.path : task_.path + ".source.part"),
      previous_(std::move(previous)) {}

HopperTask::~HopperTask() {
  // Only when the task could not be handed to its owner: the owner joins.
  Stop(StopKind::kShutdown);
  Join();
}

void HopperTask::Begin() {
  thread_ = std::thread([this] {
    try {
      if (previous_) {
        previous_->Stop(StopKind::kShutdown);
        previous_->Join();
        previous_.reset();
      }
      Run();
    } catch (const std::exception& error) {
      log::Line("Segmented stream", task_.uuid, "ended on an internal error:", error.what());
    } catch (...) {
      log::Line("Segmented stream", task_.uuid, "ended on an internal error");
    }
    finished_.store(true);
  });
}

void HopperTask::Stop(StopKind kind) {
  if (kind == StopKind::kPause) join_on_stop_.store(true);
  if (kind == StopKind::kShutdown) shutdown_.store(true);
  stop_.store(true);
}

void HopperTask::Join() {
  if (thread_.joinable()) thread_.join();
}

void HopperTask::Run() {
  TaskReporter reporter(task_.uuid);
  reporter.Downloading();
  // A source joined before (and then stopped or failed in its conversion)
  // is converted without downloading again.
  const bool joined_before = !task_.audio.empty() && IsFile(join_target_);
  Status result = joined_before ? Status() : Download(reporter);
  if (result.ok() && !task_.audio.empty()) result = Convert();
  outcome_ = result;
  if (result.ok()) {
    reporter.Finished(FileSize(task_.path), task_.audio.empty() ? rpc::DownloaderStatus::FINISHED
                                                                : rpc::DownloaderStatus::CONVERTED);
    log::Line("Segmented stream", task_.uuid,
              task_.audio.empty() ? "finished:" : "converted:", task_.path);
    return;
  }
  // A stopped conversion keeps its source for the next start.
  const bool conversion_stopped = result.message() == kMediaJobStopped;
  if (stop_.load() && (!joining_recording_.load() || conversion_stopped)) {
    log::Line("Segmented stream", task_.uuid, "stopped");
    return;
  }
  log::Line("Segmented stream", task_.uuid, "failed:", result.message());
  reporter.Failed(result.message());
}

Status HopperTask::Convert() {
  const std::string out = task_.path + ".out.part";
  AudioInput input;
  input.source_path = join_target_;
  input.out_path = out;
  input.output = task_.audio == "m4a" ? AudioOutput::kM4a : AudioOutput::kMp3;
  input.title = task_.title.empty() ? fs::path(task_.path).stem().string() : task_.title;
  MediaJob job;
  // As the join before it: a paused recording converts unless the engine stops.
  job.stopped = [this] { return joining_recording_.load() ? shutdown_.load() : stop_.load(); };
  log::Line("Segmented stream", task_.uuid, "converts its audio to",
            std::string(task_.audio == "m4a" ? "M4A" : "MP3") + ":", task_.path);
  if (Status converted = ConvertAudio(input, job); !converted.ok()) return converted;
  std::error_code error;
  if (Status placed = PlaceWhole(out, task_.path); !placed.ok()) {
    fs::remove(out, error);
    return Status::Error("the converted file cannot be moved to " + task_.path + ": " +
                         placed.message());
  }
  fs::remove(join_target_, error);
  return Status();
}

Status HopperTask::Download(TaskReporter& reporter) {
  Result<Fetched> first = FetchBounded(task_.url, task_.headers, kMaxPlaylistBytes, stop_);
  if (!first.ok()) return first.status().Prefixed("the playlist " + task_.url + ": ");
  std::vector<MediaPlaylist> tracks;
  TrackReload reload;
  if (IsDashManifest(first.value(), task_.url)) {
    Result<std::vector<MediaPlaylist>> dash = DashTracksOf(first.value(), true);
    if (!dash.ok()) return dash.status();
    tracks = std::move(dash).value();
    // A live manifest is read once a round, for its first track; the
    // others take their part of that reading.
    auto latest = std::make_shared<std::vector<MediaPlaylist>>();
    reload = [this, latest](size_t track) -> Result<MediaPlaylist> {
      if (track == 0 || latest->size() <= track) {
        Result<Fetched> fetched = FetchBounded(task_.url, task_.headers, kMaxPlaylistBytes, stop_);
        if (!fetched.ok()) return fetched.status().Prefixed("the manifest " + task_.url + ": ");
        Result<std::vector<MediaPlaylist>> read = DashTracksOf(fetched.value(), false);
        if (!read.ok()) return read.status();
        *latest = std::move(read).value();
      }
      if (latest->size() <= track) {
        return Status::Error("the live manifest " + task_.url + " no longer has this stream");
      }
      return (*latest)[track];
    };
  } else {
    Result<Read> top = ParseRead(std::move(first).value(), task_.url, "the playlist");
    if (!top.ok()) return top.status();
    std::vector<std::string> urls;
    if (const auto* master = std::get_if<MasterPlaylist>(&top.value().playlist)) {
      if (master->variants.empty()) return Status::Error("the master playlist lists no streams");
      const Variant& variant =
          master->variants[ChooseVariant(master->variants, task_.bitrate, task_.max_height)];
      log::Line("Segmented stream", task_.uuid, "takes the variant of", variant.bandwidth,
                "bit/s:", variant.uri,
                variant.resolution.empty() ? "" : "(" + variant.resolution + ")");
      std::optional<Rendition> audio = AudioRenditionOf(*master, variant);
      std::vector<std::pair<std::string, std::string>> wanted = {{variant.uri, "the variant"}};
      if (audio && !task_.audio.empty()) {
        // The audio alone is wanted, and has a playlist of its own.
        log::Line("Segmented stream", task_.uuid, "takes its audio rendition alone:", audio->uri);
        wanted = {{audio->uri, "the audio rendition"}};
      } else if (audio) {
        wanted.emplace_back(audio->uri, "the audio rendition");
      }
      for (const auto& [url, what] : wanted) {
        Result<Read> read = ReadPlaylist(url, what, task_.headers, stop_);
        if (!read.ok()) return read.status();
        auto* media = std::get_if<MediaPlaylist>(&read.value().playlist);
        if (media == nullptr) {
          return Status::Error(what + " " + url + " is itself a master playlist");
        }
        // The variant's bit rate counts its audio rendition too: the room
        // it needs is estimated from the first track's.
        if (tracks.empty() && url == variant.uri) media->bandwidth = variant.bandwidth;
        tracks.push_back(std::move(*media));
        urls.push_back(read.value().final_url);
      }
    } else {
      tracks.push_back(std::get<MediaPlaylist>(std::move(top.value().playlist)));
      urls.push_back(top.value().final_url);
    }
    reload = [this, urls](size_t track) -> Result<MediaPlaylist> {
      Result<Read> read = ReadPlaylist(urls[track], "the live playlist", task_.headers, stop_);
      if (!read.ok()) return read.status();
      auto* media = std::get_if<MediaPlaylist>(&read.value().playlist);
      if (media == nullptr) {
        return Status::Error("the live playlist " + urls[track] + " has become a master playlist");
      }
      return std::move(*media);
    };
  }
  for (const MediaPlaylist& track : tracks) {
    if (Status checked = CheckEncryption(track); !checked.ok()) return checked;
  }

  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return Status::Error("cannot make the folder " + folder_ + ": " + error.message());
  if (!tracks[0].ended) return RecordLive(reporter, std::move(tracks), reload);
  reporter.Duration(TotalDuration(tracks[0]));
  return DownloadRecorded(reporter, tracks);
}

Result<std::vector<MediaPlaylist>> HopperTask::DashTracksOf(const Fetched& fetched,
                                                            bool log_choice) {
  Result<DashManifest> manifest =
      ParseMpd(fetched.body, fetched.final_url, std::chrono::system_clock::now());
  if (!manifest.ok()) return manifest.status().Prefixed("the manifest " + task_.url + ": ");
  IndexReader read_index = [this](const InitSection& index) -> Result<std::string> {
    RequestHeaders headers = task_.headers;
    size_t limit = kMaxPlaylistBytes;
    if (index.range) {
      headers["Range"] = "bytes=" + std::to_string(index.range->offset) + "-" +
                         std::to_string(index.range->offset + index.range->length - 1);
      limit = static_cast<size_t>(std::min<int64_t>(index.range->length, kMaxPlaylistBytes));
    }
    Result<Fetched> fetched = FetchBounded(index.uri, headers, limit, stop_);
    if (!fetched.ok()) return fetched.status();
    return std::move(fetched.value().body);
  };
  Result<DashTracks> dash =
      TracksOfManifest(manifest.value(), task_.max_height, !task_.audio.empty(), read_index);
  if (!dash.ok()) return dash.status().Prefixed("the manifest " + task_.url + ": ");
  if (log_choice) {
    std::string chosen;
    for (const std::string& one : dash.value().chosen) {
      chosen += (chosen.empty() ? "" : " and ") + one;
    }
    log::Line("Segmented stream", task_.uuid, "takes the representations", chosen,
              manifest.value().dynamic ? "of the live manifest" : "of the manifest");
  }
  return std::move(dash.value().tracks);
}

Result<AesBlock> HopperTask::Key(const std::string& uri) {
  for (const auto& [known, key] : keys_) {
    if (known == uri) return key;
  }
  Result<Fetched> fetched = FetchBounded(uri, task_.headers, kMaxKeyBytes, stop_);
  if (!fetched.ok()) return fetched.status().Prefixed("the key " + uri + ": ");
  const std::string& bytes = fetched.value().body;
  if (bytes.size() != 16) {
    return Status::Error("the key " + uri + " is " + std::to_string(bytes.size()) +
                         " bytes long, not 16");
  }
  AesBlock key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  keys_.emplace_back(uri, key);
  return key;
}

namespace {

// What the jobs of one round fetch, and how the progress counts.
struct Plan {
  std::vector<SegmentJob> jobs;
  std::vector<bool> counts;    // a job that is a segment (not an init section)
  std::vector<size_t> tracks;  // the track of each job
  int64_t segments_total = 0;
  int64_t segments_done = 0;
  int64_t bytes_done = 0;  // in complete segment files
};

// A job of one track, with where on the track's timeline its segment starts
// (an init section takes the time of the segment it comes before).
struct TimedJob {
  double start = 0;
  SegmentJob job;
  bool counts = false;
};

// Adds the jobs of the tracks to `plan` in the order of their times, so
// that the tracks arrive together and a join reading them as they come
// waits for neither; on a tie the first track's job goes first. Each
// track's own order stays as it is.
void Interleave(std::vector<std::vector<TimedJob>> tracks, Plan& plan) {
  std::vector<size_t> next(tracks.size(), 0);
  while (true) {
    std::optional<size_t> earliest;
    for (size_t t = 0; t < tracks.size(); ++t) {
      if (next[t] == tracks[t].size()) continue;
      if (!earliest || tracks[t][next[t]].start < tracks[*earliest][next[*earliest]].start) {
        earliest = t;
      }
    }
    if (!earliest) return;
    TimedJob& taken = tracks[*earliest][next[*earliest]++];
    plan.jobs.push_back(std::move(taken.job));
    plan.counts.push_back(taken.counts);
    plan.tracks.push_back(*earliest);
  }
}

// The join of a recorded stream, on a thread of its own, reading the files
// as the fetch completes them. Its owner closes the gate and then collects
// the outcome; the destructor does both when the owner could not.
class BackgroundJoin {
 public:
  explicit BackgroundJoin(std::function<Status(const FileWait&)> join)
      : thread_([this, join = std::move(join)] {
          FileWait wait = [this](const std::string& path) { return gate_.Wait(path); };
          try {
            outcome_ = join(wait);
          } catch (const std::exception& error) {
            outcome_ =
                Status::Error(std::string("the join ended on an internal error: ") + error.what());
          } catch (...) {
            outcome_ = Status::Error("the join ended on an internal error");
          }
        }) {}
  ~BackgroundJoin() {
    if (!thread_.joinable()) return;
    gate_.Close(Status::Error("stopped"));
    thread_.join();
  }
  BackgroundJoin(const BackgroundJoin&) = delete;
  BackgroundJoin& operator=(const BackgroundJoin&) = delete;

  FileGate& gate() { return gate_; }

  // Closes the gate with the fetch's outcome and waits for the join to end.
  Status Finish(Status fetched) {
    gate_.Close(std::move(fetched));
    thread_.join();
    return outcome_;
  }

 private:
  FileGate gate_;
  Status outcome_;      // written by the thread, read after it is joined
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace

Status HopperTask::DownloadRecorded(TaskReporter& reporter,
                                    const std::vector<MediaPlaylist>& tracks) {
  // Segments of another stream (the address now leads elsewhere) must not be
  // joined with this one's.
  nlohmann::json identity = nlohmann::json::array();
  for (const MediaPlaylist& track : tracks) {
    identity.push_back({{"segments", track.segments.size()},
                        {"duration_ms", static_cast<int64_t>(TotalDuration(track) * 1000)}});
  }
  const fs::path stream_file = fs::path(folder_) / kStreamFile;
  {
    std::ifstream in(stream_file);
    nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
    if (!stored.is_discarded() && stored != identity) {
      log::Line("Segmented stream", task_.uuid, "starts over: the stream has changed");
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder_, error)) fs::remove(entry, error);
    }
  }

  Plan plan;
  std::vector<std::vector<std::string>> files(tracks.size());
  std::vector<std::string> on_disk;  // complete before the fetch begins
  std::vector<std::vector<TimedJob>> timed(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    const MediaPlaylist& track = tracks[t];
    const TrackNames& names = kTrackNames[t];
    int map_in_file = -1;
    double start = 0;
    for (size_t i = 0; i < track.segments.size(); ++i) {
      const MediaSegment& segment = track.segments[i];
      if (segment.map >= 0 && segment.map != map_in_file) {
        map_in_file = segment.map;
        const InitSection& init = track.maps[static_cast<size_t>(segment.map)];
        const std::string path =
            (fs::path(folder_) / FileName(names.init, static_cast<size_t>(segment.map) + 1))
                .string();
        const bool listed = std::find(files[t].begin(), files[t].end(), path) != files[t].end();
        files[t].push_back(path);
        if (!listed && IsFile(path)) {
          on_disk.push_back(path);
        } else if (!listed) {
          timed[t].push_back(TimedJob{
              start,
              SegmentJob{std::string("the init section of the ") + names.label + "s", init.uri,
                         init.range, path, std::nullopt, SegmentFormat::kFmp4OrMpegTs},
              false});
        }
      }
      const std::string path = (fs::path(folder_) / FileName(names.segment, i + 1)).string();
      files[t].push_back(path);
      ++plan.segments_total;
      const double segment_start = start;
      start += segment.duration;
      if (IsFile(path)) {
        ++plan.segments_done;
        plan.bytes_done += FileSize(path);
        on_disk.push_back(path);
        continue;
      }
      SegmentJob job{std::string(names.label) + " " + std::to_string(i + 1) + " of " +
                         std::to_string(track.segments.size()),
                     segment.uri, segment.range, path, std::nullopt};
      job.format = FormatOf(segment);
      if (segment.key.method == SegmentKey::Method::kAes128) {
        Result<AesBlock> key = Key(segment.key.uri);
        if (!key.ok()) return key.status();
        job.aes.emplace(key.value(),
                        segment.key.iv ? *segment.key.iv : SequenceIv(segment.sequence));
      }
      timed[t].push_back(TimedJob{segment_start, std::move(job), true});
    }
  }
  Interleave(std::move(timed), plan);

  // The room for what is still to come is looked at before a byte of it is
  // written; a track whose size cannot be told yet has its first segment
  // fetched alone and measured first.
  std::vector<bool> unknown = TracksOfUnknownSize(tracks);
  size_t first_round = 0;  // the jobs fetched before the room is looked at
  if (std::find(unknown.begin(), unknown.end(), true) == unknown.end()) {
    if (Status room = CheckRoom(tracks); !room.ok()) return room;
  } else {
    std::vector<bool> waited = unknown;
    while (first_round < plan.jobs.size() &&
           std::find(waited.begin(), waited.end(), true) != waited.end()) {
      if (plan.counts[first_round]) waited[plan.tracks[first_round]] = false;
      ++first_round;
    }
  }
  {
    std::ofstream out(stream_file, std::ios::trunc);
    out << identity.dump();
  }

  // The join reads each file once the fetch has completed it; the files
  // are not touched by the fetch after that.
  BackgroundJoin join([&](const FileWait& wait) { return JoinFiles(files, stop_, wait); });
  for (const std::string& path : on_disk) join.gate().MarkComplete(path);

  int64_t in_flight = 0;
  auto report = [&] {
    const int64_t bytes = plan.bytes_done + in_flight;
    const int64_t expected =
        plan.segments_done > 0 ? plan.bytes_done / plan.segments_done * plan.segments_total : 0;
    reporter.Progress(bytes, expected,
                      plan.segments_total > 0
                          ? static_cast<double>(plan.segments_done) / plan.segments_total
                          : 0);
  };
  FetchCallbacks callbacks;
  callbacks.on_bytes = [&](int64_t bytes) {
    in_flight += bytes;
    report();
  };
  callbacks.on_bytes_lost = [&](int64_t bytes) { in_flight -= bytes; };
  callbacks.on_transfers = [&](const std::string& news) {
    log::Line("Segmented stream", task_.uuid + ":", news);
  };
  size_t offset = 0;  // of the jobs of the round under way in plan.jobs
  callbacks.on_done = [&](size_t job, int64_t size) {
    job += offset;
    join.gate().MarkComplete(plan.jobs[job].path);
    if (!plan.counts[job]) return;
    ++plan.segments_done;
    plan.bytes_done += size;
    in_flight = 0;  // counted again from the transfers still running
    report();
  };
  report();
  SegmentFetcher fetcher(task_.headers, stop_);
  Status fetched;
  if (first_round > 0) {
    fetched = fetcher.Run(
        std::vector<SegmentJob>(plan.jobs.begin(), plan.jobs.begin() + first_round), callbacks);
    if (fetched.ok()) fetched = CheckRoom(tracks);
    offset = first_round;
  }
  if (fetched.ok() && offset < plan.jobs.size()) {
    fetched = fetcher.Run(std::vector<SegmentJob>(plan.jobs.begin() + offset, plan.jobs.end()),
                          callbacks);
  }
  // A join that read every file is complete even when a stop came after the
  // last file; otherwise a failed fetch is the reason, not the join it ended.
  Status joined = join.Finish(fetched);
  if (!joined.ok() && !fetched.ok()) return fetched;
  if (!joined.ok()) return joined;
  RemoveFolder();
  return Status();
}

std::vector<TrackToCome> HopperTask::ToCome(const std::vector<MediaPlaylist>& tracks) const {
  std::vector<TrackToCome> out(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    out[t].bandwidth = tracks[t].bandwidth;
    for (size_t i = 0; i < tracks[t].segments.size(); ++i) {
      const fs::path path = fs::path(folder_) / FileName(kTrackNames[t].segment, i + 1);
      if (IsFile(path)) {
        ++out[t].segments_measured;
        out[t].bytes_measured += FileSize(path);
      } else {
        ++out[t].segments_to_come;
        out[t].seconds_to_come += tracks[t].segments[i].duration;
      }
    }
  }
  return out;
}

std::vector<bool> HopperTask::TracksOfUnknownSize(const std::vector<MediaPlaylist>& tracks) const {
  std::vector<bool> unknown;
  for (const TrackToCome& track : ToCome(tracks)) {
    unknown.push_back(track.segments_to_come > 0 && EstimateBytesToCome(track).bytes == 0);
  }
  return unknown;
}

Status HopperTask::CheckRoom(const std::vector<MediaPlaylist>& tracks) const {
  BytesEstimate total;
  for (const TrackToCome& track : ToCome(tracks)) {
    const BytesEstimate one = EstimateBytesToCome(track);
    total.bytes = one.bytes > INT64_MAX - total.bytes ? INT64_MAX : total.bytes + one.bytes;
    total.from_bit_rate = total.from_bit_rate || one.from_bit_rate;
  }
  Status room = CheckRoomFor(folder_, total.bytes, platform::RoomAt,
                             RoomNeed{"This download", EstimateWords(total)});
  if (!room.ok()) log::Line("Segmented stream", task_.uuid, "has no room:", room.message());
  return room;
}

Status HopperTask::RecordLive(TaskReporter& reporter, std::vector<MediaPlaylist> tracks,
                              const TrackReload& reload) {
  log::Line("Segmented stream", task_.uuid,
            "is live: recording until paused or until its playlist stops growing");
  const fs::path list_file = fs::path(folder_) / kRecordingFile;
  // The files recorded so far, by track, in order; a recording resumed after
  // a stop goes on after them.
  std::vector<std::vector<std::string>> files(tracks.size());
  {
    std::ifstream in(list_file);
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const size_t track = line[0] == '1' ? 1 : 0;
      if (track < files.size() && IsFile(fs::path(folder_) / line.substr(tab + 1))) {
        files[track].push_back((fs::path(folder_) / line.substr(tab + 1)).string());
      }
    }
  }
  std::vector<size_t> next_number(tracks.size(), 1);
  std::vector<int64_t> last_sequence(tracks.size(), -1);
  std::vector<std::string> last_map(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    while (IsFile(fs::path(folder_) / FileName(kTrackNames[t].segment, next_number[t]))) {
      ++next_number[t];
    }
  }
  int64_t bytes = 0;
  int64_t recorded = 0;
  double duration = 0;
  SegmentFetcher fetcher(task_.headers, stop_);
  Clock::time_point last_news = Clock::now();  // when a new segment was last listed
  for (;;) {
    std::vector<SegmentJob> jobs;
    std::vector<std::pair<size_t, std::string>> listed;  // (track, file name)
    for (size_t t = 0; t < tracks.size(); ++t) {
      const TrackNames& names = kTrackNames[t];
      for (const MediaSegment& segment : tracks[t].segments) {
        if (segment.sequence <= last_sequence[t]) continue;
        last_sequence[t] = segment.sequence;
        if (segment.map >= 0) {
          const InitSection& init = tracks[t].maps[static_cast<size_t>(segment.map)];
          if (init.uri != last_map[t]) {
            last_map[t] = init.uri;
            std::string name = FileName(names.init, next_number[t]++);
            jobs.push_back(SegmentJob{std::string("the init section of the ") + names.label + "s",
                                      init.uri, init.range, (fs::path(folder_) / name).string(),
                                      std::nullopt, SegmentFormat::kFmp4OrMpegTs});
            listed.emplace_back(t, name);
          }
        }
        std::string name = FileName(names.segment, next_number[t]++);
        SegmentJob job{std::string("live ") + names.label + " " + std::to_string(segment.sequence),
                       segment.uri, segment.range, (fs::path(folder_) / name).string(),
                       std::nullopt};
        job.format = FormatOf(segment);
        if (segment.key.method == SegmentKey::Method::kAes128) {
          Result<AesBlock> key = Key(segment.key.uri);
          if (!key.ok()) return key.status();
          job.aes.emplace(key.value(),
                          segment.key.iv ? *segment.key.iv : SequenceIv(segment.sequence));
        }
        jobs.push_back(std::move(job));
        listed.emplace_back(t, name);
        if (t == 0) duration += segment.duration;
      }
    }
    // The playlist was read just now: the time it last listed something new.
    const bool news = !jobs.empty();
    if (news) last_news = Clock::now();
    std::vector<bool> complete(jobs.size(), false);
    FetchCallbacks callbacks;
    callbacks.on_bytes = [&](int64_t received) {
      bytes += received;
      reporter.Progress(bytes, bytes, 0);
    };
    callbacks.on_bytes_lost = [&](int64_t lost) { bytes -= lost; };
    callbacks.on_done = [&](size_t job, int64_t) { complete[job] = true; };
    Status fetched = fetcher.Run(jobs, callbacks);
    if (!fetched.ok() && !stop_.load()) return fetched;
    // What a pause cut short is recorded up to the first segment it missed.
    {
      std::ofstream out(list_file, std::ios::app);
      for (size_t i = 0; i < listed.size() && complete[i]; ++i) {
        const auto& [track, name] = listed[i];
        files[track].push_back((fs::path(folder_) / name).string());
        out << track << '\t' << name << '\n';
        recorded += track == 0 && name.rfind(kTrackNames[0].segment, 0) == 0 ? 1 : 0;
      }
      reporter.Duration(duration);
    }
    if (stop_.load() || tracks[0].ended) break;
    // A playlist without its target duration is reloaded every second, and
    // taken to have ended after ten seconds without news.
    const double target = tracks[0].target_duration > 0
                              ? std::min(tracks[0].target_duration, kLongestTargetDuration)
                              : 1.0;
    const auto stale_after = std::chrono::duration<double>(kLiveStaleTargetDurations * target);
    // Judged only on a reading that listed nothing new: a long fetch of the
    // segments listed before says nothing of the playlist.
    if (!news && Clock::now() - last_news >= stale_after) {
      log::Line("Segmented stream", task_.uuid, "ends its recording: the live playlist has listed",
                "no new segment for", static_cast<int64_t>(stale_after.count() * 1000), "ms");
      break;
    }

    WaitUnlessStopped(std::chrono::milliseconds(static_cast<int64_t>(
                          std::clamp(target, 1.0, kLongestTargetDuration) * 1000)),
                      stop_);
    if (stop_.load()) break;
    for (size_t t = 0; t < tracks.size(); ++t) {
      Status last;
      for (int attempt = 1; attempt <= kLiveReadAttempts && !stop_.load(); ++attempt) {
        Result<MediaPlaylist> read = reload(t);
        if (read.ok()) {
          if (Status checked = CheckEncryption(read.value()); !checked.ok()) return checked;
          tracks[t] = std::move(read).value();
          last = Status();
          break;
        }
        last = read.status();
        WaitUnlessStopped(std::chrono::seconds(1), stop_);
      }
      if (!last.ok() && !stop_.load()) return last;
    }
  }
  if (stop_.load() && !join_on_stop_.load()) return Status::Error("stopped");
  if (files[0].empty()) return Status::Error("nothing of the live stream was recorded");
  log::Line("Segmented stream", task_.uuid, "recorded", recorded, "live segments");
  // A pause, or the end of the stream, ends a recording: from here on only
  // the engine's stop ends the join, and its outcome is reported.
  joining_recording_.store(true);
  return Join(files, shutdown_);
}

Status HopperTask::Join(const std::vector<std::vector<std::string>>& tracks,
                        const std::atomic<bool>& stop) {
  if (Status joined = JoinFiles(tracks, stop, nullptr); !joined.ok()) return joined;
  RemoveFolder();
  return Status();
}

Status HopperTask::JoinFiles(const std::vector<std::vector<std::string>>& tracks,
                             const std::atomic<bool>& stop, const FileWait& wait) const {
  std::string lower = AsciiLower(join_target_);
  const bool mp4 = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".mp4") == 0;
  // Joined inside the segment folder, so that a join cut short by a killed
  // engine leaves nothing beside the target (and goes with the folder when
  // the download is removed), then moved into place.
  const std::string joined_path = (fs::path(folder_) / kJoinOutputName).string();
  Status joined = mp4 || tracks.size() > 1 ? JoinToMp4(tracks, joined_path, stop, wait, task_.title)
                                           : Concatenate(tracks[0], joined_path, stop, wait);
  if (!joined.ok()) return joined.Prefixed("the segments cannot be joined: ");
  // The record's file appears only whole, and never over a file put at its
  // name meanwhile.
  if (join_target_ == task_.path) {
    if (Status placed = PlaceWhole(joined_path, join_target_); !placed.ok()) {
      return Status::Error("the joined file cannot be moved to " + join_target_ + ": " +
                           placed.message());
    }
    return Status();
  }
  std::error_code error;
  fs::rename(joined_path, join_target_, error);
  if (error) {
    return Status::Error("the joined file cannot be moved to " + join_target_ + ": " +
                         error.message());
  }
  return Status();
}

void HopperTask::RemoveFolder() const {
  std::error_code error;
  fs::remove_all(folder_, error);
  if (error) log::Line("Segmented stream", task_.uuid, "left", folder_ + ":", error.message());
}

}  // namespace strandway::hopper
