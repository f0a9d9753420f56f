#include "cli/text_format.h"

#include <gtest/gtest.h>

#include <optional>

#include "models/base64.h"

namespace strandway::cli {
namespace {

TEST(TextFormatTest, SizesTimesAndShares) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  const Case cases[] = {
      {FormatBytes(0), "0 B"},
      {FormatBytes(1023), "1023 B"},
      {FormatBytes(1536), "1.5 KiB"},
      // Rounding never shows 1024.0 of a unit.
      {FormatBytes(1024 * 1024 - 1), "1.0 MiB"},
      {FormatBytes(int64_t{3} << 30), "3.0 GiB"},
      {FormatSpeed(2.5 * 1024 * 1024), "2.5 MiB/s"},
      {FormatSpeed(-1), "0 B/s"},
      {FormatDuration(std::nullopt), "--:--"},
      {FormatDuration(6.2), "0:07"},
      {FormatDuration(754), "12:34"},
      {FormatDuration(3723), "1:02:03"},
      {FormatDuration(400.0 * 3600), "--:--"},
      {FormatPercent(0.42), "42.0%"},
      // Just short of complete never shows as complete.
      {FormatPercent(0.99996), "99.9%"},
      {FormatPercent(1.7), "100.0%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(TextFormatTest, WidthsAreTerminalColumnsNotBytes) {
  struct Case {
    const char* text;
    size_t width;
  };
  const Case widths[] = {
      {"short", 5},
      {"caf\xC3\xA9", 4},                           // "é": two bytes, one column
      {"e\xCC\x81", 1},                             // "e" and a combining accent
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6},  // "日本語": two columns each
      {"\xEF\xBC\xA1", 2},                          // a fullwidth "A"
      {"\xFF", 1},                                  // a byte that begins no character
  };
  for (const Case& c : widths) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }

  struct Cut {
    const char* text;
    size_t width;
    const char* cut;
  };
  const Cut cuts[] = {
      {"short", 10, "short"},
      {"a long title", 6, "a lon~"},
      {"caf\xC3\xA9 au lait", 5, "caf\xC3\xA9~"},
      // A wide character that would not fit beside the mark is left out
      // whole: six columns hold two of them and the mark, and so do five.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7", 6, "\xE6\x97\xA5\xE6\x9C\xAC~"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7", 5, "\xE6\x97\xA5\xE6\x9C\xAC~"},
      {"x", 0, ""},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FitWidth(c.text, c.width), c.cut);
    EXPECT_LE(DisplayWidth(FitWidth(c.text, c.width)), c.width);
  }
}

TEST(TextFormatTest, AnItemIsResolvingUntilResolvedUnlessItEnded) {
  struct Case {
    const char* name;
    bool resolved;
    rpc::DownloaderStatus::type status;
    const char* shown;
  };
  const Case cases[] = {
      // Just added, or started while its page is resolved.
      {"bare STOP", false, rpc::DownloaderStatus::STOP, "RESOLVING"},
      {"bare PENDING", false, rpc::DownloaderStatus::PENDING, "RESOLVING"},
      {"bare DOWNLOADING", false, rpc::DownloaderStatus::DOWNLOADING, "RESOLVING"},
      {"bare ERRORS", false, rpc::DownloaderStatus::ERRORS, "ERRORS"},
      {"bare PAUSE", false, rpc::DownloaderStatus::PAUSE, "PAUSE"},
      {"resolved STOP", true, rpc::DownloaderStatus::STOP, "STOP"},
      {"resolved DOWNLOADING", true, rpc::DownloaderStatus::DOWNLOADING, "DOWNLOADING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaItem item;
    item.status = c.status;
    if (c.resolved) {
      item.meta.title = EncodeBase64("demo");
      item.chunks.emplace_back();
    }
    EXPECT_EQ(Resolved(item), c.resolved);
    EXPECT_EQ(ShownStatus(item), c.shown);
  }
  // A title alone is not enough: the resolver also names what to download.
  rpc::MediaItem titled;
  titled.meta.title = EncodeBase64("demo");
  EXPECT_TRUE(Resolving(titled));
}

TEST(TextFormatTest, RecordTitlesAndErrors) {
  rpc::MediaMeta meta;
  meta.uuid = "1a2b3c4d-0000-4000-8000-000000000000";
  meta.page = "http://host/page";
  EXPECT_EQ(DisplayTitle(meta), "http://host/page") << "not resolved yet";
  meta.title = EncodeBase64("Night \x1b[31mred\x1b[0m");
  EXPECT_EQ(DisplayTitle(meta), "Night ?[31mred?[0m") << "no terminal control from a title";
  meta.title = "not base64!";
  EXPECT_EQ(DisplayTitle(meta), "not base64!");
  meta.extend_info["error"] = "Streamer not found for protocol: rtsp\n";
  EXPECT_EQ(ErrorText(meta), "Streamer not found for protocol: rtsp");

  rpc::MediaMeta root;
  root.is_list = true;
  EXPECT_EQ(DisplayTitle(root), "(library)");
  EXPECT_EQ(ShortId(meta.uuid), "1a2b3c4d");
}

}  // namespace
}  // namespace strandway::cli
