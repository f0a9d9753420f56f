#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "operations/streamer/part_map.h"
#include "operations/streamer/report_client.h"
#include "utils/http_get.h"
#include "utils/http_transfers.h"

namespace strandway {

// A download of one large file over several connections at once, all on the
// thread that runs it (one libcurl multi handle, no thread per connection).
// The file gets its final length at once and every part is written in place
// where its "Content-Range" says it belongs. A connection that has finished
// its part takes over half of the largest part still being fetched, so that
// a slow connection never holds the end. Which ranges are on disk is kept in
// the file's PartMap, saved at most every kMapSaveInterval and whenever the
// download stops, so that the next start fetches only what is missing, be
// it after a pause, an engine stop or the engine being killed.
//
// Every ranged request carries the file's validator as "If-Range"; an
// answer that is not the asked range of the same file (a 200, a 416, another
// range, length or validator) ends the run with kStartOver. Not
// thread-safe: made and run by one transfer task.
class PartedDownload {
 public:
  // Files smaller than this are fetched with one request.
  static constexpr int64_t kLeastBytes = int64_t{16} << 20;
  // The most connections of one download at once.
  static constexpr int kMostConnections = 8;
  // A part is split between two connections only when each half gets at
  // least this much.
  static constexpr int64_t kLeastPartBytes = int64_t{1} << 20;
  static constexpr std::chrono::milliseconds kMapSaveInterval{1000};
  // How long the loop waits for the network before it looks for a stop.
  static constexpr std::chrono::milliseconds kPoll{100};

  struct Setup {
    std::string uuid;
    std::string url;
    // The record's own header fields, sent with every request.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sink;  // the file's path
    // Where the file's map is kept; PartMapPath(sink) when empty.
    std::string map;
    std::chrono::milliseconds stall_limit{60000};
    // A broken connection's part is fetched again at once when the
    // connection brought bytes, otherwise after resume_wait, growing
    // resume_wait_growth-fold with every further one in a row, until
    // resumes_without_data such ends in a row fail the download.
    std::chrono::milliseconds resume_wait{1000};
    int resume_wait_growth = 2;
    int resumes_without_data = 5;
    // Reports: bytes read with every piece, progress every
    // progress_every_blocks blocks of block_bytes of the whole file, but
    // none sooner than progress_interval after the one before.
    int64_t block_bytes = 4096;
    int64_t progress_every_blocks = 20;
    std::chrono::milliseconds progress_interval{100};
    StreamReports* reports = nullptr;
    // The record's length as the library has it now; progress waits for it.
    std::function<int64_t()> record_length;
    // Cheap; asked with every piece and every turn of the loop.
    std::function<bool()> stop_asked;
  };

  enum class End {
    kFinished,   // every byte is on disk; the map is gone
    kStopped,    // a stop was asked for
    kStartOver,  // an answer showed that the bytes on disk cannot be trusted
    kRefused,    // a part was refused: `head` says how
    kFailed,     // `reason` says why
  };
  struct Outcome {
    End end = End::kFailed;
    HttpHead head;                // for kRefused
    std::string request_headers;  // for kRefused
    std::string reason;           // for kFailed
  };

  // True when `head`, the first answer to a request for the bytes from
  // `asked_from` on, shows a file worth fetching in parts: its server serves
  // ranges, its whole length is known and at least kLeastBytes, and its body
  // starts where asked.
  static bool Suits(const HttpHead& head, int64_t asked_from);

  explicit PartedDownload(Setup setup);
  ~PartedDownload();
  PartedDownload(const PartedDownload&) = delete;
  PartedDownload& operator=(const PartedDownload&) = delete;

  // Takes up the download as the file's map left it. Fails when the map
  // cannot be read or the file does not have the map's length: nothing on
  // disk can be vouched for then.
  Status Resume();
  // Begins with the first answer, which Suits: keeps the bytes before
  // `asked_from` when the answer is a 206, saves the map and gives the file
  // its length. The answer's body then goes to FirstReceiver(). Fails, with
  // the reason for the user, when the file cannot be written.
  Status Begin(const HttpHead& head, int64_t asked_from);
  HttpReceiver& FirstReceiver();
  // The bytes of the file that its map does not have yet.
  int64_t BytesMissing() const { return map_.total() - map_.done().Covered(); }

  // Runs to the end. After Begin, `transfers` holds the first answer's
  // transfer `first`, and `first_ended` is its outcome when it has already
  // ended. Leaves no transfer of its own in `transfers`.
  Outcome Run(HttpTransfers& transfers, std::optional<HttpTransfers::Id> first = std::nullopt,
              std::optional<HttpGetOutcome> first_ended = std::nullopt);

 private:
  class Connection;
  using Clock = std::chrono::steady_clock;

  Status OpenSink();
  // The report of the length and the bytes on disk when the download begins.
  void ReportStart();
  // The connection's head: true when its body is the asked range of the file.
  bool TakeHead(Connection& connection, const HttpHead& head);
  // A piece of a connection's body: written where it belongs, up to the end
  // of the connection's part. False stops the connection.
  bool TakeBody(Connection& connection, const char* data, size_t size);
  // Reports after new bytes: the bytes on disk, and the progress when due.
  void Counted();
  void ReportProgress();
  // Starts connections for ranges nobody fetches and, while connections are
  // free, splits the largest part being fetched.
  void Fill(HttpTransfers& transfers);
  void Start(HttpTransfers& transfers, const ByteRange& range);
  void Ended(HttpTransfers::Id id, const HttpGetOutcome& outcome);
  void SaveMap();
  Outcome Leave(HttpTransfers& transfers, Outcome outcome);

  const Setup setup_;
  const std::string map_path_;
  PartMap map_;
  int sink_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  // The first answer that ends the run; the loop leaves once it is set.
  std::optional<Outcome> verdict_;
  bool map_dirty_ = false;
  Clock::time_point last_save_{};
  // Connection ends in a row that brought no byte, and when the next
  // connection may start.
  int fruitless_ = 0;
  Clock::time_point next_start_{};
  Clock::time_point last_progress_{};
  int64_t last_progress_step_ = -1;
};

}  // namespace strandway
