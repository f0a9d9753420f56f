#pragma once

#include <thrift/TToString.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

#include "base/status.h"
#include "strandway_types.h"

// Text forms of the RPC contract's enumerations and records. Enumerations are
// always shown by name; records print as their name and fields in parentheses.
namespace strandway::rpc {

// The name of a status ("DOWNLOADING"); any value outside the enumeration
// gives "<UNSET>".
std::string String(DownloaderStatus::type status);
std::string String(MediaOperationType::type op);

// Exact, case-sensitive match of a name. Any other text fails with "not a
// valid DownloaderStatus string" (or "... MediaOperationType string").
Result<DownloaderStatus::type> DownloaderStatusFromString(std::string_view text);
Result<MediaOperationType::type> MediaOperationTypeFromString(std::string_view text);

// The bytes of String(); never fails.
inline std::string MarshalText(DownloaderStatus::type status) { return String(status); }
inline std::string MarshalText(MediaOperationType::type op) { return String(op); }

// Parses `text` into `*target`; on error returns it and leaves `*target` as it was.
Status UnmarshalText(std::string_view text, DownloaderStatus::type* target);
Status UnmarshalText(std::string_view text, MediaOperationType::type* target);

// Items of log lines (see base/log.h).
inline std::string ToLogText(DownloaderStatus::type status) { return String(status); }
inline std::string ToLogText(MediaOperationType::type op) { return String(op); }
// The records print as their generated printTo does, field by field; the
// library's records are written here directly, since a playlist's addition
// logs thousands of them.
std::string ToLogText(const Configuration& record);
std::string ToLogText(const DownloadSettings& record);
std::string ToLogText(const MediaMeta& record);
std::string ToLogText(const MediaChunk& record);
std::string ToLogText(const MediaItem& record);
std::string ToLogText(const MediaList& record);
template <class Record>
  requires requires(const Record& r, std::ostream& out) { r.printTo(out); }
std::string ToLogText(const Record& record) {
  return apache::thrift::to_string(record);
}

}  // namespace strandway::rpc
