#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strandway_types.h"

// How the command line shows sizes, speeds, times and records.
namespace strandway::cli {

// Binary units with one decimal: "512 B", "1.5 KiB", "61.7 MiB", "2.0 GiB".
std::string FormatBytes(int64_t bytes);
// FormatBytes of the rate with "/s".
std::string FormatSpeed(double bytes_per_second);
// "0:07", "12:34", "1:02:03"; "--:--" when unknown or beyond 100 hours.
std::string FormatDuration(std::optional<double> seconds);
// A fraction as a percentage with one decimal: 0.42 gives "42.0%".
std::string FormatPercent(double fraction);

// The first eight characters of an identifier, as lists show it.
std::string ShortId(std::string_view uuid);

// `text` with every control character replaced by "?": a text from the
// outside must not move the cursor or change the terminal's colours.
std::string Printable(std::string text);

// The record's title as text (titles travel as base64); the page address
// while the record has no title yet, and "(library)" for the root list.
std::string DisplayTitle(const rpc::MediaMeta& meta);

// The reason the engine recorded for a failure ("error" in the record's
// extra facts); empty when there is none.
std::string ErrorText(const rpc::MediaMeta& meta);

// The item's size in bytes: its length once the download has reported it,
// before that the lengths its resolver gave; 0 while unknown.
int64_t ExpectedLength(const rpc::MediaItem& item);

// True once the item's page has been resolved into something to download:
// it has a title and at least one chunk.
bool Resolved(const rpc::MediaItem& item);
// True while the item's page waits to be resolved or is being resolved: not
// resolved, and neither failed, paused nor finished. Its stored status (STOP,
// PENDING or DOWNLOADING) says nothing then.
bool Resolving(const rpc::MediaItem& item);

// True for a download that has ended whole: FINISHED, or CONVERTED (its
// audio made into the file asked for).
bool Finished(rpc::DownloaderStatus::type status);

// "DOWNLOADING", "FINISHED", ...
std::string StatusName(rpc::DownloaderStatus::type status);
// The item's status as the command line shows it: "RESOLVING" while
// Resolving, else its StatusName.
std::string ShownStatus(const rpc::MediaItem& item);

// The columns `text` (UTF-8) takes on a terminal: two for a wide character
// (CJK, for one), none for a combining mark, one for any other character
// and for each byte that begins no character.
size_t DisplayWidth(std::string_view text);
// `text` cut to at most `width` columns, the cut marked with "~"; never
// splits a character.
std::string FitWidth(std::string_view text, size_t width);

}  // namespace strandway::cli
