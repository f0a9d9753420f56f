#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/media.h"
#include "strandway_types.h"

namespace strandway {

// The complete vocabulary of event names. Names are compared as exact,
// case-sensitive texts.
namespace events {
// Media events, published by the media library to its observers.
inline constexpr std::string_view kMediaAdd = "media.add";
inline constexpr std::string_view kMediaUpdate = "media.update";
inline constexpr std::string_view kMediaRemove = "media.remove";
inline constexpr std::string_view kMediaDuplicated = "media.duplicated";
// Operations on the media library's operation queue.
inline constexpr std::string_view kMediaEventQuit = "media.event.quit";
// Reports about downloads.
inline constexpr std::string_view kReportStatus = "report.event.status";
inline constexpr std::string_view kReportProgress = "report.event.progress";
inline constexpr std::string_view kReportBytesRead = "report.event.bytesread";
inline constexpr std::string_view kReportTimeStamp = "report.event.timestamp";
inline constexpr std::string_view kReportLength = "report.event.length";
inline constexpr std::string_view kReportDuration = "report.event.duration";
inline constexpr std::string_view kReportError = "report.event.error";
// Refresh requests.
inline constexpr std::string_view kRefreshMedia = "refresh.event.media";
inline constexpr std::string_view kRefreshThumbnail = "refresh.event.THUMBNAIL";
}  // namespace events

// A media event. Every media event carries an ordered list of records; an
// event built without a payload carries std::monostate, and a consumer that
// finds another kind of payload than its name fixes must not act on it.
using EventData = std::variant<std::monostate, std::vector<Media>>;

struct Event {
  std::string Type;
  EventData Data;
};

// A download report; which alternative Value holds is fixed by the name.
using ReportValue = std::variant<rpc::DownloaderStatus::type, double, int64_t, std::string>;

struct ReportEvent {
  std::string Event;
  std::string Uuid;
  ReportValue Value;
};

struct RefreshEvent {
  std::string Event;
  std::vector<std::string> Uuids;
};

struct MediaOperation {
  std::string Event;
  std::vector<Media> Object;
};

}  // namespace strandway
