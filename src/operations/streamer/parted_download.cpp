#include "operations/streamer/parted_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/event.h"
#include "base/log.h"
#include "operations/streamer/http_answer.h"
#include "utils/file_io.h"
#include "utils/paths.h"

namespace strandway {

namespace {

// As every program's files: 0666 less the process's file-creation mask.
constexpr mode_t kSinkMode = 0666;

PartedDownload::Outcome Ending(PartedDownload::End end, std::string reason = "") {
  PartedDownload::Outcome outcome;
  outcome.end = end;
  outcome.reason = std::move(reason);
  return outcome;
}

}  // namespace

// One transfer of the download: the part [next, end) of the file is its to
// fetch. Its end comes down when another connection takes over half of it.
class PartedDownload::Connection : public HttpReceiver {
 public:
  Connection(PartedDownload& owner, int64_t from, int64_t part_end, bool checked)
      : asked_from(from), next(from), end(part_end), head_checked(checked), owner_(owner) {}

  bool OnHead(const HttpHead& head) override { return owner_.TakeHead(*this, head); }
  bool OnBody(const char* data, size_t size) override { return owner_.TakeBody(*this, data, size); }

  HttpTransfers::Id id = 0;
  const int64_t asked_from;  // where its answer must start
  int64_t next;              // the next byte it writes
  int64_t end;               // its part ends here (excluded)
  bool head_checked;         // the first answer's head was checked by Begin
  int64_t written = 0;
  // The fruitless ends in a row when it started: of the connections started
  // in one round, only the first to end without a byte counts.
  int round = 0;

 private:
  PartedDownload& owner_;
};

bool PartedDownload::Suits(const HttpHead& head, int64_t asked_from) {
  if (!ServesRanges(head)) return false;
  if (head.status == 200) return contentLength(head) >= kLeastBytes;
  if (head.status != 206) return false;
  std::optional<ContentRange> range = ParseContentRange(head.Header("Content-Range"));
  return range && range->begin == asked_from && range->end == range->total &&
         range->total >= kLeastBytes;
}

PartedDownload::PartedDownload(Setup setup)
    : setup_(std::move(setup)),
      map_path_(setup_.map.empty() ? PartMapPath(setup_.sink) : setup_.map) {}

PartedDownload::~PartedDownload() {
  if (sink_ >= 0) ::close(sink_);
}

Status PartedDownload::OpenSink() {
  // A folder that cannot be made shows up as a file that cannot be opened,
  // and is the better reason then.
  Status folder = MakeFolders(FolderOf(setup_.sink));
  sink_ = ::open(setup_.sink.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kSinkMode);
  if (sink_ >= 0) return Status();
  const int error = errno;
  if (!folder.ok()) return Status::Error("The download cannot be saved: " + folder.message());
  return Status::Error("The download cannot be saved to " + setup_.sink + ": " +
                       std::strerror(error));
}

Status PartedDownload::Resume() {
  Result<PartMap> map = PartMap::Load(map_path_);
  if (!map.ok()) return map.status();
  map_ = std::move(map).value();
  struct stat file {};
  if (::stat(setup_.sink.c_str(), &file) != 0 || file.st_size != map_.total()) {
    return Status::Error("the file does not have the length its part map gives");
  }
  if (Status opened = OpenSink(); !opened.ok()) return opened;
  ReportStart();
  return Status();
}

Status PartedDownload::Begin(const HttpHead& head, int64_t asked_from) {
  const int64_t from = head.status == 206 ? asked_from : 0;
  map_ = PartMap(contentLength(head), ValidatorOf(head));
  map_.done().Add(0, from);
  if (Status opened = OpenSink(); !opened.ok()) return opened;
  // The map first: a file of its final length without one vouches for
  // nothing, while a map whose file has another length is not trusted.
  Status saved = map_.Save(map_path_);
  if (saved.ok() && (::ftruncate(sink_, from) != 0 || ::ftruncate(sink_, map_.total()) != 0)) {
    saved = Status::Error(std::strerror(errno));
  }
  if (!saved.ok()) {
    return Status::Error("The download cannot be saved to " + setup_.sink + ": " + saved.message());
  }
  last_save_ = Clock::now();
  connections_.push_back(std::make_unique<Connection>(*this, from, map_.total(), true));
  ReportStart();
  return Status();
}

HttpReceiver& PartedDownload::FirstReceiver() { return *connections_.front(); }

void PartedDownload::ReportStart() {
  setup_.reports->Put(ReportEvent{std::string(events::kReportLength), setup_.uuid, map_.total()});
  setup_.reports->ReportBytesRead(setup_.uuid, map_.done().Covered());
  last_progress_step_ = map_.done().Covered() / (setup_.block_bytes * setup_.progress_every_blocks);
}

bool PartedDownload::TakeHead(Connection& connection, const HttpHead& head) {
  if (connection.head_checked || verdict_) return !verdict_;
  connection.head_checked = true;
  if (head.status == 206) {
    std::optional<ContentRange> range = ParseContentRange(head.Header("Content-Range"));
    if (range && range->begin == connection.asked_from && range->total == map_.total() &&
        SameVersion(map_.validator(), head)) {
      return true;
    }
    log::Linef(
        "ERROR: {} the answer for bytes {} on is not that range of the same file "
        "(Content-Range: {}); the download starts over",
        setup_.uuid, connection.asked_from, head.Header("Content-Range"));
    verdict_ = Ending(End::kStartOver);
  } else if (head.status == 200 || head.status == 416) {
    // A 200 to a request with If-Range is the file changed since.
    log::Linef("ERROR: {} the server answered {} for bytes {} on; the download starts over",
               setup_.uuid, head.status, connection.asked_from);
    verdict_ = Ending(End::kStartOver);
  } else {
    verdict_ = Ending(End::kRefused);
    verdict_->head = head;
  }
  return false;
}

bool PartedDownload::TakeBody(Connection& connection, const char* data, size_t size) {
  if (verdict_) return false;
  if (setup_.stop_asked && setup_.stop_asked()) return false;
  const int64_t room = connection.end - connection.next;
  const size_t take = static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(size)));
  if (take > 0) {
    if (int error = WriteAllAt(sink_, data, take, connection.next); error != 0) {
      log::Line("ERROR: ", setup_.uuid, std::strerror(error));
      verdict_ = Ending(End::kFailed, "The download cannot be saved to " + setup_.sink + ": " +
                                          std::strerror(error));
      return false;
    }
    map_.done().Add(connection.next, connection.next + static_cast<int64_t>(take));
    connection.next += static_cast<int64_t>(take);
    connection.written += static_cast<int64_t>(take);
    map_dirty_ = true;
    fruitless_ = 0;
    Counted();
  }
  // Past its part's end the body belongs to another connection.
  return take == size && connection.next < connection.end;
}

void PartedDownload::Counted() {
  const int64_t on_disk = map_.done().Covered();
  setup_.reports->ReportBytesRead(setup_.uuid, on_disk);
  // A progress report is due every progress_every_blocks blocks of the
  // whole file, whichever connection brought them; of those due within one
  // progress_interval only the first is made.
  const int64_t step = on_disk / (setup_.block_bytes * setup_.progress_every_blocks);
  if (step == last_progress_step_) return;
  last_progress_step_ = step;
  if (Clock::now() - last_progress_ < setup_.progress_interval) return;
  ReportProgress();
}

void PartedDownload::ReportProgress() {
  last_progress_ = Clock::now();
  const int64_t length = setup_.record_length ? setup_.record_length() : 0;
  if (length <= 0) return;
  const double fraction = static_cast<double>(map_.done().Covered()) / static_cast<double>(length);
  if (fraction != 0) {
    setup_.reports->Put(ReportEvent{std::string(events::kReportProgress), setup_.uuid, fraction});
  }
}

void PartedDownload::Fill(HttpTransfers& transfers) {
  if (verdict_ || static_cast<int>(connections_.size()) >= kMostConnections ||
      Clock::now() < next_start_) {
    return;
  }
  // What nobody fetches: neither on disk nor in a connection's part.
  ByteRanges claimed = map_.done();
  for (const auto& connection : connections_) claimed.Add(connection->next, connection->end);
  std::vector<ByteRange> unclaimed = claimed.Missing(map_.total());
  std::vector<ByteRange> planned;
  int free = kMostConnections - static_cast<int>(connections_.size());
  while (free > 0) {
    // A range nobody fetches goes first, the largest of them whole.
    auto gap = std::max_element(
        unclaimed.begin(), unclaimed.end(),
        [](const ByteRange& a, const ByteRange& b) { return a.size() < b.size(); });
    if (gap != unclaimed.end() && gap->size() > 0) {
      planned.push_back(*gap);
      *gap = ByteRange{};
      --free;
      continue;
    }
    // Then the largest rest of a part, being fetched or planned here, is
    // split in half.
    int64_t* end_to_cut = nullptr;
    int64_t cut_from = 0;
    auto consider = [&](int64_t from, int64_t& end) {
      if (end_to_cut == nullptr || end - from > *end_to_cut - cut_from) {
        end_to_cut = &end;
        cut_from = from;
      }
    };
    for (auto& connection : connections_) consider(connection->next, connection->end);
    for (ByteRange& range : planned) consider(range.begin, range.end);
    if (end_to_cut == nullptr || *end_to_cut - cut_from < 2 * kLeastPartBytes) break;
    const int64_t split = SplitPoint({cut_from, *end_to_cut}, setup_.block_bytes);
    const ByteRange taken{split, *end_to_cut};
    // `end_to_cut` may point into `planned`: changed before it grows.
    *end_to_cut = split;
    planned.push_back(taken);
    --free;
  }
  for (const ByteRange& range : planned) Start(transfers, range);
}

void PartedDownload::Start(HttpTransfers& transfers, const ByteRange& range) {
  auto connection = std::make_unique<Connection>(*this, range.begin, range.end, false);
  connection->round = fruitless_;
  HttpGetOptions options;
  options.range_from = range.begin;
  options.range_end = range.end;
  if (map_.validator().kind != FileValidator::Kind::kNone) {
    options.if_range = map_.validator().value;
  }
  options.stall_limit = setup_.stall_limit;
  options.headers = setup_.headers;
  options.keep_going =
      setup_.stop_asked ? [stop = setup_.stop_asked] { return !stop(); } : std::function<bool()>();
  connection->id = transfers.Add(setup_.url, options, *connection);
  connections_.push_back(std::move(connection));
}

void PartedDownload::Ended(HttpTransfers::Id id, const HttpGetOutcome& outcome) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [&](const auto& connection) { return connection->id == id; });
  if (found == connections_.end()) return;
  const std::unique_ptr<Connection> connection = std::move(*found);
  connections_.erase(found);
  if (verdict_) {
    if (verdict_->end == End::kRefused && verdict_->request_headers.empty()) {
      verdict_->request_headers = outcome.request_headers;
    }
    return;
  }
  if (outcome.end == HttpGetOutcome::End::kStopped ||
      (outcome.end == HttpGetOutcome::End::kComplete && connection->next >= connection->end)) {
    return;  // its part is done, or it was stopped
  }
  // Broken off, never answered, or ended short of its part: what is left
  // of the part is fetched again.
  const std::string error = outcome.error.empty() ? "the answer ended early" : outcome.error;
  log::Linef("ERROR: {} bytes {} to {}: {}", setup_.uuid, connection->next, connection->end, error);
  if (connection->written > 0 || connection->round != fruitless_) return;
  if (++fruitless_ >= setup_.resumes_without_data) {
    verdict_ = Ending(End::kFailed,
                      fmt::format("The connection to the server broke off, and {} attempts in a "
                                  "row to resume the download brought no data; the last one "
                                  "ended with: {}",
                                  setup_.resumes_without_data, error));
    return;
  }
  std::chrono::milliseconds wait = setup_.resume_wait;
  for (int i = 1; i < fruitless_; ++i) wait *= setup_.resume_wait_growth;
  next_start_ = Clock::now() + wait;
}

void PartedDownload::SaveMap() {
  if (!map_dirty_) return;
  map_dirty_ = false;
  last_save_ = Clock::now();
  // The parts written so far are in the system's cache, which outlives the
  // engine however the engine ends (not a crash of the whole machine): the
  // map vouches for them without waiting for the disk, a wait that at full
  // speed would halve the download's rate.
  if (Status saved = map_.Save(map_path_); !saved.ok()) log::Line("ERROR: ", setup_.uuid, saved);
}

PartedDownload::Outcome PartedDownload::Leave(HttpTransfers& transfers, Outcome outcome) {
  for (const auto& connection : connections_) transfers.Remove(connection->id);
  connections_.clear();
  if (outcome.end == End::kFinished || outcome.end == End::kStartOver) {
    std::error_code ignored;
    std::filesystem::remove(map_path_, ignored);
  } else {
    SaveMap();
  }
  return outcome;
}

PartedDownload::Outcome PartedDownload::Run(HttpTransfers& transfers,
                                            std::optional<HttpTransfers::Id> first,
                                            std::optional<HttpGetOutcome> first_ended) {
  if (first && !connections_.empty()) connections_.front()->id = *first;
  if (first && first_ended) Ended(*first, *first_ended);
  for (;;) {
    if (verdict_) return Leave(transfers, *verdict_);
    if (setup_.stop_asked && setup_.stop_asked()) return Leave(transfers, Ending(End::kStopped));
    if (map_.done().Complete(map_.total())) {
      setup_.reports->ReportBytesRead(setup_.uuid, map_.total());
      // The last piece shows the download complete, due or not.
      ReportProgress();
      return Leave(transfers, Ending(End::kFinished));
    }
    Fill(transfers);
    if (transfers.size() == 0) {
      // Waiting to try again after connections that brought nothing.
      std::this_thread::sleep_for(std::clamp(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_start_ - Clock::now()),
          std::chrono::milliseconds(1), kPoll));
    }
    for (const HttpTransfers::Ended& ended : transfers.Run(kPoll)) Ended(ended.id, ended.outcome);
    if (Clock::now() - last_save_ >= kMapSaveInterval) SaveMap();
  }
}

}  // namespace strandway
