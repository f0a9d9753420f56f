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

TEST(TextFormatTest, FitWidthCountsCharactersNotBytes) {
  EXPECT_EQ(FitWidth("short", 10), "short");
  EXPECT_EQ(FitWidth("a long title", 6), "a lon~");
  // "é" is two bytes and one character; a cut never splits it.
  EXPECT_EQ(DisplayWidth("caf\xC3\xA9"), 4u);
  EXPECT_EQ(FitWidth("caf\xC3\xA9 au lait", 5), "caf\xC3\xA9~");
  EXPECT_EQ(FitWidth("x", 0), "");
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
