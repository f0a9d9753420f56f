#include "transfer_tracker.h"

#include <algorithm>
#include <cmath>

#include "library_tree.h"
#include "text_format.h"

namespace strandway::cli {
namespace {

using std::chrono::duration;

// The speed is measured over this much of the latest reports; bytes-read
// reports come about once a second.
constexpr auto kSpeedWindow = std::chrono::seconds(5);
// No bytes-read report for this long means the transfer stands still.
constexpr auto kStalledAfter = std::chrono::seconds(5);

}  // namespace

void TransferTracker::Apply(const Push& push, Clock::time_point now) {
  const auto* report = std::get_if<ReportPush>(&push);
  if (!report) return;
  Progress& progress = progress_[report->uuid];
  if (report->kind == ReportPush::Kind::kProgress) {
    progress.fraction = report->number;
  } else if (report->kind == ReportPush::Kind::kBytesRead) {
    // A transfer that starts over (its file was replaced, say) begins a new
    // measurement.
    if (report->count < progress.bytes) {
      progress.samples.clear();
      progress.fraction.reset();
    }
    progress.bytes = report->count;
    progress.samples.emplace_back(now, report->count);
    while (progress.samples.size() > 2 && progress.samples.front().first < now - kSpeedWindow) {
      progress.samples.pop_front();
    }
  }
}

TransferFigures TransferTracker::Figures(const LibraryView& library, const std::string& uuid,
                                         Clock::time_point now) const {
  TransferFigures figures;
  if (const rpc::MediaMeta* meta = library.Meta(uuid)) {
    figures.title = DisplayTitle(*meta);
    figures.error = ErrorText(*meta);
  }
  if (auto status = library.StatusOf(uuid)) figures.status = *status;
  if (const rpc::MediaItem* item = library.Item(uuid)) {
    figures.resolving = Resolving(*item);
    figures.length = ExpectedLength(*item);
  } else if (library.List(uuid)) {
    figures.resolving = figures.status != rpc::DownloaderStatus::ERRORS &&
                        figures.status != rpc::DownloaderStatus::PAUSE && !Finished(figures.status);
  }
  auto found = progress_.find(uuid);
  if (found != progress_.end()) {
    const Progress& progress = found->second;
    figures.bytes = progress.bytes;
    figures.fraction = progress.fraction;
    const auto& samples = progress.samples;
    if (samples.size() >= 2) {
      const double seconds = duration<double>(samples.back().first - samples.front().first).count();
      if (seconds > 0.2) {
        figures.speed =
            static_cast<double>(samples.back().second - samples.front().second) / seconds;
      }
    }
    if (!samples.empty() && now - samples.back().first > kStalledAfter) figures.speed = 0.0;
  }
  if (figures.length > 0) {
    // Bytes-read reports are thinned to one a second, progress reports are
    // not: the further of the two is the newer.
    const double by_bytes = std::min(1.0, static_cast<double>(figures.bytes) / figures.length);
    if (figures.fraction && *figures.fraction > by_bytes) {
      figures.fraction = std::min(1.0, *figures.fraction);
      figures.bytes = std::llround(*figures.fraction * static_cast<double>(figures.length));
    } else {
      figures.fraction = by_bytes;
    }
  }
  if (Finished(figures.status)) {
    // Finished is whole: bytes-read reports are thinned, so the last one
    // seen may lie short of the end.
    figures.fraction = 1.0;
    if (figures.length > 0) figures.bytes = figures.length;
  } else if (figures.fraction) {
    // Only a finished file is whole: a stream's length is an estimate its
    // bytes may pass.
    figures.fraction = std::min(*figures.fraction, kMostShareNotWhole);
  }
  if (figures.status != rpc::DownloaderStatus::DOWNLOADING) {
    figures.speed.reset();
  } else if (figures.speed && *figures.speed > 0 && figures.length > figures.bytes) {
    figures.eta_seconds = static_cast<double>(figures.length - figures.bytes) / *figures.speed;
  }
  return figures;
}

}  // namespace strandway::cli
