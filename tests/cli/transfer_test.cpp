// What the progress display makes of the engine's reports: figures from
// records and reports, speed over recent bytes-read reports, and lines that
// fit a terminal or stay short in a log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/progress_display.h"
#include "cli/text_format.h"
#include "cli/transfer_tracker.h"
#include "models/base64.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The one id shared by the record from Resolved and the reports from BytesRead and Progress. The
// tracker is asked for this id too, so a helper using another one would leave its data out of the
// figures.
constexpr char kId[] = "1a2b3c4d-0000-4000-8000-000000000000";
constexpr int64_t kMiB = 1024 * 1024;

// Gives the record both a title and a chunk, because a record with a title alone still counts as
// resolving. The title is stored as base64, and the figures are expected to show it decoded.
rpc::MediaItem Resolved(DownloaderStatus::type status, int64_t length) {
  rpc::MediaItem item;
  item.meta.uuid = kId;
  item.meta.title = EncodeBase64("demo");
  item.chunks.emplace_back();
  item.status = status;
  item.length = length;
  return item;
}

// The count is a running total for the download, not the bytes since the last report: after 1, 3
// and 5 MiB the figures show 5 MiB, not 9.
ReportPush BytesRead(int64_t bytes) {
  ReportPush report;
  report.kind = ReportPush::Kind::kBytesRead;
  report.uuid = kId;
  report.count = bytes;
  return report;
}

// The fraction runs from 0 to 1 and travels in number, where BytesRead uses count.
ReportPush Progress(double fraction) {
  ReportPush report;
  report.kind = ReportPush::Kind::kProgress;
  report.uuid = kId;
  report.number = fraction;
  return report;
}

// Speed is the growth in bytes between the oldest and the newest report still counted, over the
// time between them: (5 - 1) MiB in 2 s is 2 MiB/s. The 5 MiB still missing then take 2.5 s.
TEST(TransferTrackerTest, SpeedAndTimeLeftFromRecentReports) {
  LibraryView library;
  library.Apply(ItemsPush{{Resolved(DownloaderStatus::DOWNLOADING, 10 * kMiB)}});
  TransferTracker tracker;
  // Times are handed to the tracker rather than read from the clock, so the test can move through
  // 20 seconds without waiting and expect exact speeds.
  const Clock::time_point start{};
  tracker.Apply(BytesRead(1 * kMiB), start);
  tracker.Apply(BytesRead(3 * kMiB), start + milliseconds(1000));
  tracker.Apply(BytesRead(5 * kMiB), start + milliseconds(2000));

  TransferFigures figures = tracker.Figures(library, kId, start + milliseconds(2000));
  EXPECT_EQ(figures.title, "demo");
  EXPECT_FALSE(figures.resolving);
  EXPECT_EQ(figures.bytes, 5 * kMiB);
  EXPECT_DOUBLE_EQ(*figures.fraction, 0.5);
  EXPECT_DOUBLE_EQ(*figures.speed, 2.0 * kMiB);
  EXPECT_DOUBLE_EQ(*figures.eta_seconds, 2.5);

  // Reports older than the window no longer count.
  tracker.Apply(BytesRead(6 * kMiB), start + milliseconds(8000));
  figures = tracker.Figures(library, kId, start + milliseconds(8000));
  // The report at 2 s is now the oldest one counted: (6 - 5) MiB over (8 - 2) s. Had the report at
  // 1 s still counted, the result would be 3 MiB over 7 s.
  EXPECT_DOUBLE_EQ(*figures.speed, 1.0 * kMiB / 6);
  // Nothing heard for a while: the transfer stands still.
  figures = tracker.Figures(library, kId, start + milliseconds(20000));
  // A stalled transfer has a speed, and it is zero, unlike a transfer that has too few reports to
  // measure. No time left can be worked out from a zero speed, so that figure is absent.
  EXPECT_EQ(*figures.speed, 0.0);
  EXPECT_FALSE(figures.eta_seconds);
}

// The last byte count says 1 of 10 MiB, but a later progress report says 0.7. The fraction follows
// the later report, and the bytes are worked out from it as 0.7 of the length, so the two figures
// agree on screen.
TEST(TransferTrackerTest, ProgressReportsRunAheadOfThinnedByteCounts) {
  LibraryView library;
  library.Apply(ItemsPush{{Resolved(DownloaderStatus::DOWNLOADING, 10 * kMiB)}});
  TransferTracker tracker;
  const Clock::time_point start{};
  tracker.Apply(BytesRead(kMiB), start);
  tracker.Apply(Progress(0.7), start + milliseconds(300));
  TransferFigures figures = tracker.Figures(library, kId, start + milliseconds(300));
  EXPECT_DOUBLE_EQ(*figures.fraction, 0.7);
  EXPECT_EQ(figures.bytes, 7 * kMiB);
}

// A byte count lower than the one before, here 1 MiB after 9, marks a restart. The earlier reports
// are dropped, since measuring across the fall would give a negative speed.
TEST(TransferTrackerTest, FinishedIsWholeAndARestartMeasuresAnew) {
  LibraryView library;
  library.Apply(ItemsPush{{Resolved(DownloaderStatus::DOWNLOADING, 10 * kMiB)}});
  TransferTracker tracker;
  const Clock::time_point start{};
  tracker.Apply(BytesRead(8 * kMiB), start);
  tracker.Apply(BytesRead(9 * kMiB), start + milliseconds(1000));
  // Started over from the beginning: the old pace says nothing now.
  tracker.Apply(BytesRead(kMiB), start + milliseconds(2000));
  TransferFigures figures = tracker.Figures(library, kId, start + milliseconds(2000));
  EXPECT_EQ(figures.bytes, kMiB);
  // One report is left after the restart, and a speed needs two, so it is absent rather than zero.
  EXPECT_FALSE(figures.speed);

  // The last report still says 1 MiB, yet the finished record decides: the fraction is 1, the
  // bytes are the full length and no speed is given.
  library.Apply(ItemsPush{{Resolved(DownloaderStatus::FINISHED, 10 * kMiB)}});
  figures = tracker.Figures(library, kId, start + milliseconds(2000));
  EXPECT_EQ(*figures.fraction, 1.0);
  EXPECT_EQ(figures.bytes, 10 * kMiB);
  EXPECT_FALSE(figures.speed);
}

// Keeps the figures consistent with each other: at 2 MiB/s the rest of 10 MiB takes (1 - fraction)
// * 5 seconds. The title is 49 columns wide, long enough to be cut in the narrow cases. The
// resolving flag must be cleared, because figures start out as resolving.
TransferFigures Downloading(double fraction) {
  TransferFigures figures;
  figures.title = "A title that is rather long for a narrow terminal";
  figures.status = DownloaderStatus::DOWNLOADING;
  figures.resolving = false;
  figures.fraction = fraction;
  figures.length = 10 * kMiB;
  figures.bytes = static_cast<int64_t>(fraction * figures.length);
  figures.speed = 2.0 * kMiB;
  figures.eta_seconds = (1 - fraction) * 5;
  return figures;
}

TEST(ProgressDisplayTest, TransferLines) {
  // At 0.42 there are 2.9 seconds left, which round up to 0:03. A width of 0 means the line is not
  // cut.
  TransferFigures figures = Downloading(0.42);
  EXPECT_EQ(TransferLine(figures, 0, false),
            "A title that is rather long for a narrow terminal   42.0%  4.2 MiB / 10.0 MiB  "
            "2.0 MiB/s  ETA 0:03  DOWNLOADING");
  // Cut to the terminal's width: the title gives way, the figures stay.
  const std::string narrow = TransferLine(figures, 100, true);
  EXPECT_EQ(DisplayWidth(narrow), 100u) << narrow;
  // The bar has 20 cells, and 0.42 of them is 8.4, so 8 are filled.
  EXPECT_THAT(narrow, HasSubstr("[########------------]  4.2 MiB / 10.0 MiB  2.0 MiB/s"));

  // The resolving flag keeps its initial value here, as it does for the waiting figures below, but
  // an item that ended in an error shows its status and message instead.
  TransferFigures failed;
  failed.title = "http://host/page";
  failed.status = DownloaderStatus::ERRORS;
  failed.error = "This address is a web page";
  EXPECT_EQ(TransferLine(failed, 0, false), "http://host/page  ERRORS  This address is a web page");
  // A page being resolved says so, whatever its stored status.
  for (DownloaderStatus::type status : {DownloaderStatus::STOP, DownloaderStatus::PENDING}) {
    TransferFigures waiting;
    waiting.title = "http://host/clip.mp4";
    waiting.status = status;
    EXPECT_EQ(TransferLine(waiting, 0, false), "http://host/clip.mp4  resolving the page...");
  }
}

// Ten calls to Show give six lines. Progress is written only after a sizeable step: 0.05 is too
// close to 0.01, and 0.13 to 0.12. A change of state, such as from resolving to downloading or to
// finished, is written at once, and a repeat of the finished figures adds nothing.
TEST(ProgressDisplayTest, PlainLinesOnlyWhenSomethingChanges) {
  std::ostringstream out;
  ProgressDisplay display(out, /*terminal=*/false, 80);
  TransferFigures resolving;
  resolving.title = "http://host/clip.mp4";
  display.Show({resolving});
  resolving.status = DownloaderStatus::PENDING;
  display.Show({resolving});  // still resolving: no new line
  for (double fraction : {0.01, 0.05, 0.12, 0.13, 0.55, 0.99})
    display.Show({Downloading(fraction)});
  // The speed and time left from Downloading are still set, but the finished line leaves them out.
  TransferFigures finished = Downloading(1);
  finished.status = DownloaderStatus::FINISHED;
  display.Show({finished});
  display.Show({finished});

  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << out.str();
  EXPECT_THAT(lines[0], HasSubstr("resolving"));
  EXPECT_THAT(lines[1], HasSubstr("1.0%"));
  EXPECT_THAT(lines[2], HasSubstr("12.0%"));
  EXPECT_THAT(lines[3], HasSubstr("55.0%"));
  EXPECT_THAT(lines[4], HasSubstr("99.0%"));
  EXPECT_THAT(lines[5], HasSubstr("100.0%  10.0 MiB / 10.0 MiB  FINISHED"));
  EXPECT_THAT(out.str(), Not(HasSubstr("\x1b")));
}

TEST(ProgressDisplayTest, TerminalRedrawsItsLinesInPlace) {
  std::ostringstream out;
  ProgressDisplay display(out, /*terminal=*/true, 60);
  display.Show({Downloading(0.1), Downloading(0.2)});
  EXPECT_EQ(out.str().find("\x1b[2A"), std::string::npos);
  // Drops the first drawing so that what follows examines the redraw alone. The first one must not
  // move the cursor up, as it would overwrite lines that were there before the display.
  out.str("");
  display.Show({Downloading(0.3), Downloading(0.4)});
  const std::string redraw = out.str();
  // Searching backwards from position 0 can match only at the very start, so this checks what the
  // text begins with.
  EXPECT_EQ(redraw.rfind("\r\x1b[2A", 0), 0u) << "back to the first line first";
  std::istringstream in(redraw);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // Cuts off everything through the four-byte sequence that clears the line, as control bytes
    // would distort the measured width.
    line = line.substr(line.rfind("\x1b[2K") + 4);
    // Strictly less than the terminal's width: a line that reached the last column could wrap, and
    // moving up two lines would then miss the first one.
    EXPECT_LT(DisplayWidth(line), 60u) << line;
  }
  EXPECT_EQ(lines, 2);
}

// Padding must count terminal columns. The first title is six columns in nine bytes and the second
// seven in seven, so padding by bytes would put their percentages in different columns.
TEST(ProgressDisplayTest, WideTitlesKeepTheFiguresInOneColumn) {
  std::ostringstream out;
  ProgressDisplay display(out, /*terminal=*/true, 100);
  TransferFigures wide = Downloading(0.5);
  wide.title = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // six columns, nine bytes
  TransferFigures narrow = Downloading(0.5);
  narrow.title = "abcdefg";
  display.Show({wide, narrow});
  std::istringstream in(out.str());
  std::vector<size_t> columns;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(line.rfind("\x1b[2K") + 4);
    columns.push_back(DisplayWidth(line.substr(0, line.find(" 50.0%"))));
  }
  ASSERT_EQ(columns.size(), 2u) << out.str();
  EXPECT_EQ(columns[0], columns[1]) << out.str();
}

// The entry count is what makes a row a heading; Entry leaves it empty. Headings stand at depth 0.
ProgressRow Heading(const std::string& id, size_t finished, size_t failed, size_t total) {
  TransferFigures figures;
  figures.title = "Talks";
  return {id, 0, figures, EntryCount{finished, failed, total}};
}

// Each level of depth indents the line by two spaces. Depth 0 is also used for a single download
// outside any playlist.
ProgressRow Entry(const std::string& id, const TransferFigures& figures, size_t depth = 1) {
  return {id, depth, figures, std::nullopt};
}

TransferFigures Unresolved(const std::string& page) {
  TransferFigures figures;
  figures.title = page;
  return figures;
}

TEST(ProgressDisplayTest, PlaylistHeadingsCountTheirEntriesAboveIndentedLines) {
  struct Case {
    ProgressRow row;
    const char* line;
  };
  const Case cases[] = {
      {Heading("l", 0, 0, 3), "Talks  0 of 3 finished"},
      {Heading("l", 2, 1, 3), "Talks  2 of 3 finished, 1 failed"},
      {Heading("l", 0, 0, 0), "Talks  no entries"},
      {Entry("e", Unresolved("http://host/e1")), "  http://host/e1  resolving the page..."},
      {Entry("e", Unresolved("http://host/e1"), 2), "    http://host/e1  resolving the page..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressLine(c.row, 0, false), c.line);

  // On a terminal the count starts where the entries' figures do, and an
  // entry's title is cut after its indentation.
  const std::string heading = ProgressLine(Heading("l", 1, 0, 3), 120, true, 30);
  const std::string entry = ProgressLine(Entry("e", Downloading(0.5)), 120, true, 30);
  EXPECT_EQ(heading.find("1 of 3 finished"), 32u) << heading;
  EXPECT_EQ(entry.find(" 50.0%"), 32u) << entry;
  EXPECT_EQ(entry.rfind("  A title that is rather long~   50.0%", 0), 0u) << entry;
}

TEST(ProgressDisplayTest, PlainLinesRepeatAHeadingWhereOtherLinesCameBetween) {
  std::ostringstream out;
  ProgressDisplay display(out, /*terminal=*/false, 80);
  TransferFigures single = Unresolved("http://host/single");
  // The first call writes all three rows. The single download comes last, so an entry written
  // later no longer stands under its heading.
  display.Show(
      {Heading("l", 0, 0, 2), Entry("e1", Unresolved("http://host/e1")), Entry("s", single, 0)});
  // Only the entry changed, after the single download's line.
  display.Show({Heading("l", 0, 0, 2), Entry("e1", Downloading(0.5)), Entry("s", single, 0)});
  // Only the single download changed.
  single.title = "single";
  display.Show({Heading("l", 0, 0, 2), Entry("e1", Downloading(0.5)), Entry("s", single, 0)});
  // The heading's count and its entry changed: the heading once.
  TransferFigures finished = Downloading(1);
  finished.status = DownloaderStatus::FINISHED;
  // The heading is due for two reasons, its new count and the single download's line in between,
  // but must appear once.
  display.Show({Heading("l", 1, 0, 2), Entry("e1", finished), Entry("s", single, 0)});

  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  using ::testing::StartsWith;
  // Eight lines, by call: three, then the repeated heading with its entry, then the single
  // download alone, then the heading with its entry.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "Talks  0 of 2 finished", "  http://host/e1  resolving the page...",
                         "http://host/single  resolving the page...", "Talks  0 of 2 finished",
                         StartsWith("  A title that is rather long for a narrow terminal   50.0%"),
                         "single  resolving the page...", "Talks  1 of 2 finished",
                         StartsWith("  A title that is rather long for a narrow terminal  100.0%")))
      << out.str();
}

TransferFigures Ended(DownloaderStatus::type status) {
  TransferFigures figures = Downloading(1.0);
  figures.status = status;
  return figures;
}

TEST(ProgressDisplayTest, APlaylistTallerThanTheTerminalKeepsWhatIsUnderWay) {
  std::vector<ProgressRow> rows = {Heading("l", 2, 1, 5),
                                   Entry("done1", Ended(DownloaderStatus::FINISHED)),
                                   Entry("going", Downloading(0.5)),
                                   Entry("failed", Ended(DownloaderStatus::ERRORS)),
                                   Entry("waiting", Unresolved("http://host/w")),
                                   Entry("done2", Ended(DownloaderStatus::FINISHED))};
  EXPECT_EQ(RowsThatFit(rows, 6).size(), 6u) << "all fit";
  std::vector<std::string> ids;
  // Five lines hold the heading, the closing count and three entries. Both entries under way take
  // their places first, which leaves one for an ended entry, the earliest. The failed entry and
  // the second finished one are left out, hence "2 more".
  std::vector<ProgressRow> fit = RowsThatFit(rows, 5);
  for (const ProgressRow& row : fit) ids.push_back(row.id);
  // The heading and what is under way, then what ended, in their places;
  // the last line counts what is left out.
  EXPECT_THAT(ids, ::testing::ElementsAre("l", "done1", "going", "waiting", "\n(more)"));
  EXPECT_EQ(ProgressLine(fit.back(), 0, false), "... 2 more  1 of 2 finished, 1 failed");

  // On a terminal of ten lines, a playlist of forty entries takes nine.
  std::vector<ProgressRow> many = {Heading("l", 0, 0, 40)};
  for (int i = 0; i < 40; ++i) many.push_back(Entry("e" + std::to_string(i), Downloading(0.1)));
  std::ostringstream out;
  ProgressDisplay display(out, /*terminal=*/true, 100, 10);
  display.Show(many);
  // Drawn twice because only a redraw moves the cursor up. The distance must equal the number of
  // lines written, nine, or the display would creep up or down the screen.
  display.Show(many);
  const std::string redraw = out.str().substr(out.str().rfind("\r\x1b["));
  EXPECT_EQ(redraw.rfind("\r\x1b[9A", 0), 0u);
  EXPECT_EQ(std::count(redraw.begin(), redraw.end(), '\n'), 9);
}

}  // namespace
}  // namespace strandway::cli
