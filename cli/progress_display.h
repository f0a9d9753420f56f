#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "transfer_tracker.h"

namespace strandway::cli {

// One line of the progress display for one download:
//
//   demo        42.0%  [########----------]  25.9 MiB / 61.7 MiB  3.1 MiB/s  ETA 0:11  DOWNLOADING
//
// The bar only with `bar`; a failed download shows its error in place of the
// figures, and one whose page is being resolved says so (and not its stored
// status). The title takes `title_width`
// characters (cut or padded), less when the line would not fit `width`; a
// `width` of 0 sets no limit and leaves the title as it is.
std::string TransferLine(const TransferFigures& figures, size_t width, bool bar,
                         size_t title_width = 0);

// How many of a playlist's entries have ended.
struct EntryCount {
  size_t finished = 0;
  size_t failed = 0;
  size_t total = 0;
};

// "2 of 3 finished", with ", 1 failed" once an entry has failed.
std::string EntryCountText(const EntryCount& count);

// One line of the display: a download, or the heading of a playlist, whose
// entries' lines follow it one level deeper.
struct ProgressRow {
  // Tells the row from the others from one drawing to the next.
  std::string id;
  // How many headings the row stands under.
  size_t depth = 0;
  // A download's figures; of a heading's only the title is shown.
  TransferFigures figures;
  // Set for a playlist's heading.
  std::optional<EntryCount> entries;
};

// The row's line, indented by two columns a level: a download's TransferLine,
// or a heading's title and EntryCountText in the same columns:
//
//   Talks             1 of 3 finished
//     Opening   42.0%  [########----------]  25.9 MiB / 61.7 MiB  ...
std::string ProgressLine(const ProgressRow& row, size_t width, bool bar, size_t title_width = 0);

// The rows to draw in `lines` lines: all of them when they fit; otherwise
// the headings and the downloads under way (or waiting) before those that
// have ended, each kept in its place, then one line that counts what is not
// shown ("... 12 more  9 of 12 finished, 1 failed").
std::vector<ProgressRow> RowsThatFit(const std::vector<ProgressRow>& rows, size_t lines);

// Shows the progress of a set of downloads, one line each, those of a
// playlist indented under its heading. On a terminal the lines are redrawn
// in place; elsewhere (a pipe, a file) a row gets a new line whenever its
// status changes, its title becomes known, its progress passes another
// tenth, or (a heading) its count changes, so that a log stays short and
// readable. There an entry's line follows its playlist's heading again
// whenever other lines came between.
class ProgressDisplay {
 public:
  // `width` and `height`: the terminal's columns and lines (ignored for
  // plain lines); a drawing never takes more lines than the terminal has
  // less one, so that it can always be drawn over.
  ProgressDisplay(std::ostream& out, bool terminal, size_t width, size_t height = 24);

  // Shows the rows as they stand now, in the given order: each heading
  // before its entries.
  void Show(const std::vector<ProgressRow>& rows);
  // The same for downloads in no playlist, told apart by their place.
  void Show(const std::vector<TransferFigures>& downloads);

 private:
  struct Shown {
    std::string title;
    rpc::DownloaderStatus::type status = rpc::DownloaderStatus::STOP;
    bool resolving = false;
    int tenths = -1;
    std::string error;
    std::string entries;  // a heading's count
  };

  void Draw(const std::vector<ProgressRow>& rows);
  void Log(const std::vector<ProgressRow>& rows);
  // Whether the row's line would say something its last line did not.
  bool Changed(const ProgressRow& row) const;
  void LogLine(const ProgressRow& row);

  std::ostream& out_;
  const bool terminal_;
  const size_t width_;
  const size_t height_;
  size_t lines_drawn_ = 0;              // terminal: lines of the last drawing
  std::map<std::string, Shown> shown_;  // plain: what each row's last line said
  std::vector<std::string> under_;      // plain: the headings the last line stood under
};

}  // namespace strandway::cli
