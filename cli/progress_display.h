#pragma once

#include <cstddef>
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

// Shows the progress of a set of downloads, one line each. On a terminal the
// lines are redrawn in place; elsewhere (a pipe, a file) a download gets a
// new line whenever its status changes, its title becomes known, or its
// progress passes another tenth, so that a log stays short and readable.
class ProgressDisplay {
 public:
  // `width`: the terminal's columns (ignored for plain lines).
  ProgressDisplay(std::ostream& out, bool terminal, size_t width);

  // Shows the downloads as they stand now, in the given order.
  void Show(const std::vector<TransferFigures>& rows);

 private:
  struct Shown {
    std::string title;
    rpc::DownloaderStatus::type status = rpc::DownloaderStatus::STOP;
    bool resolving = false;
    int tenths = -1;
    std::string error;
  };

  std::ostream& out_;
  const bool terminal_;
  const size_t width_;
  size_t lines_drawn_ = 0;    // terminal: lines of the last drawing
  std::vector<Shown> shown_;  // plain: what each row's last line said
};

}  // namespace strandway::cli
