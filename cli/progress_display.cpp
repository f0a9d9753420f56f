#include "progress_display.h"

#include <algorithm>
#include <cmath>

#include "text_format.h"

namespace strandway::cli {
namespace {

constexpr size_t kBarWidth = 20;
constexpr size_t kMinTitleWidth = 12;

std::string Bar(std::optional<double> fraction) {
  const size_t filled =
      fraction ? static_cast<size_t>(std::floor(std::clamp(*fraction, 0.0, 1.0) * kBarWidth)) : 0;
  std::string bar = "[";
  bar.append(filled, '#');
  bar.append(kBarWidth - filled, '-');
  return bar + "]";
}

std::string Figures(const TransferFigures& f, bool bar) {
  const bool failed = f.status == rpc::DownloaderStatus::ERRORS;
  if (failed) return StatusName(f.status) + "  " + (f.error.empty() ? "failed" : f.error);
  // The stored status of a page being resolved (STOP, say) would mislead.
  if (f.resolving) return "resolving the page...";
  std::string text = f.fraction ? FormatPercent(*f.fraction) : "--.-%";
  text = std::string(text.size() < 6 ? 6 - text.size() : 0, ' ') + text;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
  // about a literal added to a temporary string.
  if (bar) text.append("  ").append(Bar(f.fraction));
  text.append("  ").append(FormatBytes(f.bytes));
  if (f.length > 0) text.append(" / ").append(FormatBytes(f.length));
  if (f.status == rpc::DownloaderStatus::DOWNLOADING) {
    text.append("  ").append(f.speed ? FormatSpeed(*f.speed) : std::string("--- B/s"));
    text.append("  ETA ").append(FormatDuration(f.eta_seconds));
  }
  return text + "  " + StatusName(f.status);
}

}  // namespace

std::string TransferLine(const TransferFigures& figures, size_t width, bool bar,
                         size_t title_width) {
  const std::string rest = Figures(figures, bar);
  if (width == 0) return figures.title + "  " + rest;
  const size_t rest_width = DisplayWidth(rest);
  const size_t room = width > rest_width + 2 ? width - rest_width - 2 : 0;
  if (figures.status == rpc::DownloaderStatus::ERRORS && title_width > 0) {
    // The title keeps its column; the reason is cut instead (it is shown
    // whole once the command ends).
    title_width = std::max(std::min(title_width, width / 2), kMinTitleWidth);
  } else {
    title_width = std::max(title_width == 0 ? room : std::min(title_width, room), kMinTitleWidth);
  }
  std::string title = FitWidth(figures.title, title_width);
  title += std::string(title_width - DisplayWidth(title), ' ');
  // Never wider than the terminal: a wrapped line would break the redraw.
  return FitWidth(title + "  " + rest, width);
}

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal, size_t width)
    : out_(out), terminal_(terminal), width_(std::max<size_t>(width, 40)) {}

void ProgressDisplay::Show(const std::vector<TransferFigures>& rows) {
  if (terminal_) {
    // Back to the first line of the last drawing; one column less than the
    // terminal so that the cursor never wraps.
    if (lines_drawn_ > 0) out_ << "\r\x1b[" << lines_drawn_ << "A";
    // The titles in one column, as wide as the widest needs.
    size_t titles = 0;
    for (const TransferFigures& row : rows) titles = std::max(titles, DisplayWidth(row.title));
    for (const TransferFigures& row : rows) {
      out_ << "\x1b[2K" << TransferLine(row, width_ - 1, true, titles) << "\n";
    }
    lines_drawn_ = rows.size();
    out_.flush();
    return;
  }
  shown_.resize(std::max(shown_.size(), rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const TransferFigures& row = rows[i];
    Shown now{row.title, row.status, row.resolving,
              row.fraction ? static_cast<int>(std::floor(*row.fraction * 10)) : -1, row.error};
    Shown& before = shown_[i];
    // While a page is being resolved its status says nothing; it gets one
    // line until it is resolved or fails.
    const bool status_changed = now.status != before.status && !now.resolving;
    if (now.title != before.title || status_changed || now.resolving != before.resolving ||
        now.tenths > before.tenths || now.error != before.error) {
      // A plain line is not cut to a terminal's width; the log keeps it whole.
      out_ << TransferLine(row, 0, false) << "\n";
      before = now;
    }
  }
  out_.flush();
}

}  // namespace strandway::cli
