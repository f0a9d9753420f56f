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

// The title in its column, then `rest`. A failed download's title keeps its
// column and its reason is cut instead (it is shown whole once the command
// ends); other titles give way to the figures.
std::string Layout(const std::string& title_text, const std::string& rest, bool failed,
                   size_t width, size_t title_width) {
  if (width == 0) return title_text + "  " + rest;
  const size_t rest_width = DisplayWidth(rest);
  const size_t room = width > rest_width + 2 ? width - rest_width - 2 : 0;
  if (failed && title_width > 0) {
    title_width = std::max(std::min(title_width, width / 2), kMinTitleWidth);
  } else {
    title_width = std::max(title_width == 0 ? room : std::min(title_width, room), kMinTitleWidth);
  }
  std::string title = FitWidth(title_text, title_width);
  title += std::string(title_width - DisplayWidth(title), ' ');
  // Never wider than the terminal: a wrapped line would break the redraw.
  return FitWidth(title + "  " + rest, width);
}

std::string Indent(size_t depth) { return std::string(2 * depth, ' '); }

// The whole tenths of the download done; -1 while its share is not known.
int Tenths(const TransferFigures& figures) {
  return figures.fraction ? static_cast<int>(std::floor(*figures.fraction * 10)) : -1;
}

}  // namespace

std::string TransferLine(const TransferFigures& figures, size_t width, bool bar,
                         size_t title_width) {
  return Layout(figures.title, Figures(figures, bar),
                figures.status == rpc::DownloaderStatus::ERRORS, width, title_width);
}

std::string EntryCountText(const EntryCount& count) {
  if (count.total == 0) return "no entries";
  std::string text =
      std::to_string(count.finished) + " of " + std::to_string(count.total) + " finished";
  if (count.failed > 0) text.append(", ").append(std::to_string(count.failed)).append(" failed");
  return text;
}

std::string ProgressLine(const ProgressRow& row, size_t width, bool bar, size_t title_width) {
  const std::string title = Indent(row.depth) + row.figures.title;
  if (row.entries) return Layout(title, EntryCountText(*row.entries), false, width, title_width);
  TransferFigures figures = row.figures;
  figures.title = title;
  return TransferLine(figures, width, bar, title_width);
}

std::vector<ProgressRow> RowsThatFit(const std::vector<ProgressRow>& rows, size_t lines) {
  if (rows.size() <= lines) return rows;
  // One line is the count of what is left out.
  size_t room = lines > 0 ? lines - 1 : 0;
  auto ended = [](const ProgressRow& row) {
    return !row.entries &&
           (Finished(row.figures.status) || row.figures.status == rpc::DownloaderStatus::ERRORS);
  };
  std::vector<bool> kept(rows.size(), false);
  // Headings first, then what has not ended, then what has.
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < rows.size() && room > 0; ++i) {
      const bool wanted = pass == 0   ? rows[i].entries.has_value()
                          : pass == 1 ? !rows[i].entries && !ended(rows[i])
                                      : !rows[i].entries && ended(rows[i]);
      if (wanted && !kept[i]) {
        kept[i] = true;
        --room;
      }
    }
  }
  std::vector<ProgressRow> out;
  EntryCount hidden;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (kept[i]) {
      out.push_back(rows[i]);
    } else if (!rows[i].entries) {
      ++hidden.total;
      hidden.finished += Finished(rows[i].figures.status);
      hidden.failed += rows[i].figures.status == rpc::DownloaderStatus::ERRORS;
    }
  }
  ProgressRow more;
  more.id = "\n(more)";  // no record's identifier
  more.figures.title = "... " + std::to_string(hidden.total) + " more";
  more.entries = hidden;
  out.push_back(std::move(more));
  return out;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal, size_t width, size_t height)
    : out_(out),
      terminal_(terminal),
      width_(std::max<size_t>(width, 40)),
      height_(std::max<size_t>(height, 4)) {}

void ProgressDisplay::Show(const std::vector<TransferFigures>& downloads) {
  std::vector<ProgressRow> rows;
  for (size_t i = 0; i < downloads.size(); ++i) {
    rows.push_back({std::to_string(i), 0, downloads[i], std::nullopt});
  }
  Show(rows);
}

void ProgressDisplay::Show(const std::vector<ProgressRow>& rows) {
  if (terminal_) {
    Draw(rows);
  } else {
    Log(rows);
  }
  out_.flush();
}

void ProgressDisplay::Draw(const std::vector<ProgressRow>& all_rows) {
  // A drawing taller than the terminal could not be drawn over: the cursor
  // stops at the terminal's top.
  const std::vector<ProgressRow> rows = RowsThatFit(all_rows, height_ - 1);
  // Back to the first line of the last drawing; one column less than the
  // terminal so that the cursor never wraps.
  if (lines_drawn_ > 0) out_ << "\r\x1b[" << lines_drawn_ << "A";
  // The titles in one column, as wide as the widest needs.
  size_t titles = 0;
  for (const ProgressRow& row : rows) {
    titles = std::max(titles, 2 * row.depth + DisplayWidth(row.figures.title));
  }
  for (const ProgressRow& row : rows) {
    out_ << "\x1b[2K" << ProgressLine(row, width_ - 1, true, titles) << "\n";
  }
  // A drawing shorter than the last leaves the old lines below it blank.
  for (size_t extra = rows.size(); extra < lines_drawn_; ++extra) out_ << "\x1b[2K\n";
  if (lines_drawn_ > rows.size()) out_ << "\x1b[" << lines_drawn_ - rows.size() << "A";
  lines_drawn_ = rows.size();
}

void ProgressDisplay::Log(const std::vector<ProgressRow>& rows) {
  // The headings above the row at hand, outermost first.
  std::vector<const ProgressRow*> above;
  for (const ProgressRow& row : rows) {
    above.resize(std::min(above.size(), row.depth));
    if (Changed(row)) {
      // Its headings first, where the last line stood under others.
      for (size_t level = 0; level < above.size(); ++level) {
        if (level < under_.size() && under_[level] == above[level]->id) continue;
        LogLine(*above[level]);
        under_.resize(level);
        under_.push_back(above[level]->id);
      }
      LogLine(row);
      under_.resize(above.size());
      if (row.entries) under_.push_back(row.id);
    }
    if (row.entries) above.push_back(&row);
  }
}

bool ProgressDisplay::Changed(const ProgressRow& row) const {
  auto found = shown_.find(row.id);
  if (found == shown_.end()) return true;
  const Shown& before = found->second;
  const TransferFigures& now = row.figures;
  if (now.title != before.title) return true;
  if (row.entries) return EntryCountText(*row.entries) != before.entries;
  // While a page is being resolved its status says nothing; it gets one
  // line until it is resolved or fails.
  const bool status_changed = now.status != before.status && !now.resolving;
  return status_changed || now.resolving != before.resolving || Tenths(now) > before.tenths ||
         now.error != before.error || !before.entries.empty();
}

void ProgressDisplay::LogLine(const ProgressRow& row) {
  const TransferFigures& f = row.figures;
  shown_[row.id] = {f.title,   f.status, f.resolving,
                    Tenths(f), f.error,  row.entries ? EntryCountText(*row.entries) : ""};
  // A plain line is not cut to a terminal's width; the log keeps it whole.
  out_ << ProgressLine(row, 0, false) << "\n";
}

}  // namespace strandway::cli
