#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "library_view.h"
#include "push.h"

namespace strandway::cli {

// How one download stands, as the progress display shows it.
struct TransferFigures {
  std::string title;
  rpc::DownloaderStatus::type status = rpc::DownloaderStatus::STOP;
  // The page waits to be resolved or is being resolved (see Resolving); also
  // a playlist whose members have not arrived yet.
  bool resolving = true;
  std::optional<double> fraction;
  int64_t bytes = 0;
  int64_t length = 0;                 // 0 while unknown
  std::optional<double> speed;        // bytes per second
  std::optional<double> eta_seconds;  // while downloading with a known speed and length
  std::string error;
};

// Keeps the figures of downloads from the engine's records and reports: the
// status, title, length and error from the records; bytes read and progress
// from the reports, with the speed measured over the last few seconds of
// bytes-read reports. Time is given by the caller. Not thread-safe.
class TransferTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes in the reports of one push received at `now`.
  void Apply(const Push& push, Clock::time_point now);
  // The figures of item `uuid` as of `now`, its record taken from `library`.
  TransferFigures Figures(const LibraryView& library, const std::string& uuid,
                          Clock::time_point now) const;

 private:
  struct Progress {
    int64_t bytes = 0;
    std::optional<double> fraction;
    // (time, bytes) of recent bytes-read reports, oldest first.
    std::deque<std::pair<Clock::time_point, int64_t>> samples;
  };
  std::map<std::string, Progress> progress_;
};

}  // namespace strandway::cli
