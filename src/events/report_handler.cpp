#include "events/report_handler.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "models/media.h"
#include "models/media_database.h"
#include "models/media_paths.h"
#include "models/reserved_file.h"
#include "models/rpc_text.h"
#include "models/unfinished_file.h"
#include "operations/client_manager.h"
#include "operations/stored_status.h"
#include "utils/text.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;

// A status that reports no longer change: the item waits in the download
// queue, or its download is complete.
bool KeepsItsStatus(const rpc::MediaItem& item) {
  return item.status == DownloaderStatus::PENDING || IsDone(item.status);
}

// The "error" entry for a reported failure text. Line breaks and tabs become
// blanks and other control characters go, so that the reason shows on one
// line wherever it is printed; a long text is cut, never inside a character.
std::string ReasonFromReport(std::string_view text) {
  std::string one_line(text);
  std::replace_if(one_line.begin(), one_line.end(), IsAsciiSpace, ' ');
  const std::string cleaned = WithoutControlCharacters(one_line);
  const std::string_view reason = Trim(Utf8Prefix(Trim(cleaned), kMaxReportedErrorBytes));
  return reason.empty() ? std::string(kReportedErrorText) : std::string(reason);
}

// The stored reason of a download whose disk is full says that its bytes
// stay and how to go on, whichever streamer reported it.
std::string WithDiskFullAdvice(std::string reason) {
  if (!SaysDiskFull(reason) || reason.find(kDiskFullAdvice) != std::string::npos) return reason;
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason + kDiskFullAdvice;
}

// Applies `change` to the stored item `uuid`; a list is refused unchanged.
Status ChangeItem(const std::string& uuid, const std::function<void(rpc::MediaItem&)>& change) {
  bool is_list = false;
  Status updated = GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
    auto* item = std::get_if<rpc::MediaItem>(&media);
    if (item == nullptr) {
      is_list = true;
      return false;
    }
    change(*item);
    return true;
  });
  if (is_list) return Status::Error("Media " + uuid + " is a list, not an item");
  return updated;
}

}  // namespace

ReportHandler::ReportHandler() : reportTask_(&ReportHandler::handleReport, this) {}

ReportHandler::~ReportHandler() {
  reportQueue.Close();
  reportTask_.join();
}

Status ReportHandler::ReportStatus(const std::string& uuid, DownloaderStatus::type status) {
  log::Line("Status reported", uuid, status, static_cast<int>(status));
  // A file put in place by the plug-in or a merge leaves the empty file that
  // reserved its name behind: it goes before anyone hears the file is done.
  if (IsDone(status)) {
    Result<Media> stored = GetMediaDatabase().GetMedia(uuid);
    const auto* item = stored.ok() ? std::get_if<rpc::MediaItem>(&stored.value()) : nullptr;
    if (item != nullptr && FileTrusted(item->meta, MovieFolder())) DropReservation(item->meta.path);
  }
  // The front ends hear of every status, whether or not the record takes it.
  Status updated = GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
    if (auto* item = std::get_if<rpc::MediaItem>(&media);
        item != nullptr && KeepsItsStatus(*item)) {
      return false;
    }
    if (status == DownloaderStatus::ERRORS) {
      // Stored already, with the reason that its error report gave.
      if (GetStatus(media) == DownloaderStatus::ERRORS) return false;
      MarkFailed(media, kReportedErrorText);
      return true;
    }
    SetStatus(media, status);
    return true;
  });
  Queue(events::kReportStatus, uuid, status);
  return updated;
}

Status ReportHandler::ReportLength(const std::string& uuid, int64_t length) {
  log::Line("Length reported", uuid, length);
  return ChangeItem(uuid, [&](rpc::MediaItem& item) { item.length = length; });
}

Status ReportHandler::ReportDuration(const std::string& uuid, double duration) {
  log::Line("Duration reported", uuid, duration);
  return ChangeItem(uuid, [&](rpc::MediaItem& item) { item.duration = duration; });
}

Status ReportHandler::ReportProgress(const std::string& uuid, double progress) {
  log::Line("Progress reported", uuid, progress);
  Queue(events::kReportProgress, uuid, progress);
  return Status();
}

Status ReportHandler::ReportBytesRead(const std::string& uuid, int64_t bytes) {
  log::Line("Bytes Read read reported", uuid, bytes);
  Queue(events::kReportBytesRead, uuid, bytes);
  return Status();
}

Status ReportHandler::ReportTimeStamp(const std::string& uuid, double timestamp) {
  log::Line("Timestamp reported", uuid, timestamp);
  Queue(events::kReportTimeStamp, uuid, timestamp);
  return Status();
}

Status ReportHandler::ReportError(const std::string& uuid, const std::string& error) {
  log::Line("Error reported", uuid, error);
  const std::string reason = WithDiskFullAdvice(ReasonFromReport(error));
  bool read = false;
  bool is_list = false;
  Status updated = GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
    read = true;
    auto* item = std::get_if<rpc::MediaItem>(&media);
    is_list = item == nullptr;
    if (item != nullptr && KeepsItsStatus(*item)) return false;
    MarkFailed(media, reason);
    return true;
  });
  // An item's save is not the reporter's concern; a record that could not be
  // read is.
  if (!read || is_list) return updated;
  return Status();
}

void ReportHandler::Queue(std::string_view event, const std::string& uuid, ReportValue value) {
  reportQueue.Send(ReportEvent{std::string(event), uuid, std::move(value)});
}

void ReportHandler::handleReport() {
  while (std::optional<ReportEvent> report = reportQueue.Receive()) {
    std::vector<ReportEvent> batch;
    batch.push_back(std::move(*report));
    for (bool gathered = false; batch.size() < kReportBatch;) {
      std::optional<ReportEvent> more = reportQueue.TryReceive();
      if (!more && !gathered && batch.size() > 1) {
        // Reports are coming in faster than one at a time: a moment's wait
        // lets the next ones join this batch instead of each waking the
        // task on its own.
        gathered = true;
        std::this_thread::sleep_for(kReportGather);
        continue;
      }
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    try {
      GetClientManager().SendMediaReports(batch);
    } catch (const std::exception& e) {
      log::Line("Forwarding", batch.size(), "reports, the first", batch.front().Event, "of",
                batch.front().Uuid + ", failed:", e.what());
    }
  }
}

}  // namespace strandway
