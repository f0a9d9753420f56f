/*
 * Prints the engine's pushes as they arrive, one timestamped line for each record or report.
 * `RunWatch` waits on the session with a condition that never holds and gets the pushes through
 * the observer it passes. `WatchLines` turns one push into text without printing, using the
 * library to add titles to reports that carry only a uuid. The small helpers keep the columns of
 * all these lines aligned.
 */
#include "watch_command.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "text_format.h"

namespace strandway::cli {
namespace {

// Pads but never cuts, so a longer text pushes the columns after it to the right. The width counts
// bytes, which equals columns for the ASCII kinds, identifiers and status names passed here.
std::string Field(std::string text, size_t width) {
  if (text.size() < width) text += std::string(width - text.size(), ' ');
  return text;
}

// The kind takes 8 columns, enough for "progress" and "duration", and the identifier another 8;
// with the gaps, `rest` begins at the twentieth column after the start of the line. An empty uuid
// belongs to the root list, which would otherwise show a blank column.
std::string Line(const char* kind, const std::string& uuid, const std::string& rest) {
  std::string id = uuid.empty() ? "(root)" : ShortId(uuid);
  return Field(kind, 8) + "  " + Field(id, 8) + "  " + rest;
}

std::string RecordLine(const char* kind, const rpc::MediaMeta& meta,
                       rpc::DownloaderStatus::type status, const std::string& details) {
  // Eleven columns hold "DOWNLOADING". The stored status is shown here, without the RESOLVING that
  // `ShownStatus` puts in its place.
  std::string rest = Field(StatusName(status), 11) + "  " + DisplayTitle(meta);
  // Each optional part brings its own separator, so an absent one leaves no gap.
  if (!details.empty()) rest += "  " + details;
  if (!meta.path.empty()) rest += "  " + meta.path;
  const std::string error = ErrorText(meta);
  if (!error.empty()) rest += "  error: " + error;
  return Line(kind, meta.uuid, rest);
}

// Local wall-clock time for the reader; it may jump when the clock is set, so nothing is measured
// with it.
std::string Now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // The reentrant form writes into `local` and not into a buffer shared with other threads.
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

// A push holds one of the alternatives below. A list or item push gives a line for each record, so
// an empty one gives none; the others give a single line.
std::vector<std::string> WatchLines(const Push& push, const LibraryView& library) {
  std::vector<std::string> lines;
  if (const auto* lists = std::get_if<ListsPush>(&push)) {
    for (const rpc::MediaList& list : lists->lists) {
      lines.push_back(RecordLine(
          "list", list.meta, list.status,
          std::to_string(list.items.size()) + (list.items.size() == 1 ? " member" : " members")));
    }
  } else if (const auto* items = std::get_if<ItemsPush>(&push)) {
    for (const rpc::MediaItem& item : items->items) {
      lines.push_back(RecordLine("item", item.meta, item.status,
                                 item.length > 0 ? FormatBytes(item.length) : ""));
    }
  } else if (const auto* config = std::get_if<ConfigPush>(&push)) {
    lines.push_back(Field("config", 8) + "  movie folder=" + config->config.movie_path +
                    "  max downloads=" + std::to_string(config->config.max_downloads) +
                    "  output format=" + config->config.output_format + "  quality=" +
                    (config->config.max_height > 0 ? std::to_string(config->config.max_height)
                                                   : std::string("best")));
  } else if (const auto* report = std::get_if<ReportPush>(&push)) {
    char number[32];
    switch (report->kind) {
      case ReportPush::Kind::kStatus:
        lines.push_back(Line("status", report->uuid, StatusName(report->status)));
        break;
      case ReportPush::Kind::kProgress:
        lines.push_back(Line("progress", report->uuid, FormatPercent(report->number)));
        break;
      case ReportPush::Kind::kLength:
        lines.push_back(Line("length", report->uuid, FormatBytes(report->count)));
        break;
      case ReportPush::Kind::kDuration:
        std::snprintf(number, sizeof number, "%.1f s", report->number);
        lines.push_back(Line("duration", report->uuid, number));
        break;
      case ReportPush::Kind::kBytesRead:
        lines.push_back(Line("bytes", report->uuid, FormatBytes(report->count)));
        break;
      case ReportPush::Kind::kTimeStamp:
        std::snprintf(number, sizeof number, "%.3f", report->number);
        lines.push_back(Line("time", report->uuid, number));
        break;
      case ReportPush::Kind::kError:
        lines.push_back(Line("error", report->uuid, Printable(report->text)));
        break;
    }
    if (const rpc::MediaMeta* meta = library.Meta(report->uuid)) {
      // Extends the line the switch has just added. `back()` needs one to exist, so a new kind of
      // report must add its line too.
      lines.back() += "  " + DisplayTitle(*meta);
    }
  } else if (const auto* connection = std::get_if<ConnectionPush>(&push)) {
    // Connection lines, like those for the configuration, concern no record and have no identifier
    // column.
    lines.push_back(Field("engine", 8) + "  " +
                    (connection->open ? "connected" : "closed a connection"));
  }
  return lines;
}

int RunWatch(Session& session, Console& console) {
  console.out << "Watching the engine's pushes; Ctrl+C ends.\n";
  console.out.flush();
  auto print = [&](const Push& push) {
    // Taken once for each push, so that lines which arrived together carry the same time.
    const std::string time = Now();
    for (const std::string& line : WatchLines(push, session.library())) {
      console.out << time << "  " << line << "\n";
    }
    // Flushed after each push, as a pipe or file would otherwise hold the lines back until its
    // buffer fills.
    console.out.flush();
  };
  for (;;) {
    // The condition is always false, so the wait ends by timeout, interrupt or failure. The hour
    // is no limit on watching: a timeout just starts the next wait.
    Session::End end = session.WaitUntil([] { return false; },
                                         Session::Clock::now() + std::chrono::hours(1), print);
    if (end == Session::End::kTimedOut) continue;
    // Ctrl+C is the normal way to end a watch, hence success here, while an interrupted task
    // command returns kExitInterrupted.
    if (end == Session::End::kInterrupted) return kExitOk;
    console.err << "strandway: " << session.Explain(end, "") << "\n";
    // An engine that has gone away gets its own exit status, so that a script can tell it from
    // other failures.
    return end == Session::End::kEngineGone ? kExitNoEngine : kExitFailed;
  }
}

}  // namespace strandway::cli
