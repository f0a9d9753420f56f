/*
 * Checks the text forms of the RPC types: the names of two enumerations, written and parsed, and
 * the log text of whole records. Two constant tables pair each enumerator with its name and drive
 * the checks in both directions, while further tests try values and texts that are not in the
 * tables. For records the expected text is not spelled out but taken from Thrift's own to_string
 * at run time, so the two have to agree for every record built here.
 */
#include "models/rpc_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace strandway::rpc {
namespace {

// Kept by hand: a new enumerator is tested only once it has a row here, and the out-of-range
// values tried below may then need changing.
const std::vector<std::pair<DownloaderStatus::type, std::string>> kStatusNames = {
    {DownloaderStatus::STOP, "STOP"},         {DownloaderStatus::PENDING, "PENDING"},
    {DownloaderStatus::PAUSE, "PAUSE"},       {DownloaderStatus::DOWNLOADING, "DOWNLOADING"},
    {DownloaderStatus::FINISHED, "FINISHED"}, {DownloaderStatus::CONVERTED, "CONVERTED"},
    {DownloaderStatus::ERRORS, "ERRORS"},
};

const std::vector<std::pair<MediaOperationType::type, std::string>> kOperationNames = {
    {MediaOperationType::OPEN, "OPEN"},
    {MediaOperationType::PLAY, "PLAY"},
    {MediaOperationType::REMOVE, "REMOVE"},
};

// Both writing functions must give the same name, and parsing that name must lead back to the
// value it came from.
TEST(RpcTextTest, EveryValueHasItsNameBothWays) {
  for (const auto& [status, name] : kStatusNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(String(status), name);
    EXPECT_EQ(MarshalText(status), name);
    Result<DownloaderStatus::type> parsed = DownloaderStatusFromString(name);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), status);
  }
  for (const auto& [op, name] : kOperationNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(String(op), name);
    EXPECT_EQ(MarshalText(op), name);
    Result<MediaOperationType::type> parsed = MediaOperationTypeFromString(name);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), op);
  }
}

// A number without a name still has a text, so printing does not fail on it. Thrift's generated
// readers cast the integer they receive, which means such values can occur in a record.
TEST(RpcTextTest, ValuesOutsideTheEnumerationsAreUnset) {
  for (int value : {7, -1, 1000}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(String(static_cast<DownloaderStatus::type>(value)), "<UNSET>");
  }
  // Zero lies outside this enumeration, so a zeroed operation reads as unset.
  for (int value : {0, 4, -1}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(String(static_cast<MediaOperationType::type>(value)), "<UNSET>");
  }
}

// Case, surrounding blanks and line ends all count, and numbers are not accepted in place of
// names. Each parser also refuses a name that belongs only to the other enumeration. "<UNSET>" can
// be written but not read back.
TEST(RpcTextTest, OnlyExactNamesParse) {
  for (const char* text :
       {"Downloading", "downloading", "DOWNLOADING ", " STOP", "", "<UNSET>", "3", "OPEN"}) {
    // The quotes make blanks and the empty text visible in a failure message.
    SCOPED_TRACE(std::string("\"") + text + "\"");
    Result<DownloaderStatus::type> parsed = DownloaderStatusFromString(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), "not a valid DownloaderStatus string");
  }
  for (const char* text : {"open", "Play", "REMOVE\n", "", "<UNSET>", "1", "STOP"}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    Result<MediaOperationType::type> parsed = MediaOperationTypeFromString(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), "not a valid MediaOperationType string");
  }
}

TEST(RpcTextTest, UnmarshalTextSetsTheTargetOnlyOnSuccess) {
  // Starts from a value that differs from the one parsed later, so that both an unwanted write and
  // a missing one are noticed.
  DownloaderStatus::type status = DownloaderStatus::PAUSE;
  Status error = UnmarshalText("Downloading", &status);
  EXPECT_EQ(error.message(), "not a valid DownloaderStatus string");
  EXPECT_EQ(status, DownloaderStatus::PAUSE);
  EXPECT_TRUE(UnmarshalText("FINISHED", &status).ok());
  EXPECT_EQ(status, DownloaderStatus::FINISHED);

  MediaOperationType::type op = MediaOperationType::PLAY;
  error = UnmarshalText("remove", &op);
  EXPECT_EQ(error.message(), "not a valid MediaOperationType string");
  EXPECT_EQ(op, MediaOperationType::PLAY);
  EXPECT_TRUE(UnmarshalText("REMOVE", &op).ok());
  EXPECT_EQ(op, MediaOperationType::REMOVE);
}

// The log's text of a record is the generated printTo's, field for field:
// empty and filled records, maps and lists of none, one and two, statuses
// outside the enumeration, and doubles that need all their digits.
TEST(RpcTextTest, RecordsReadAsTheirGeneratedText) {
  MediaMeta meta;
  meta.uuid = "3f2a";
  meta.parent = "list";
  meta.is_list = true;
  meta.time = "2026-12-16 04:00:00.123456789 +0000 UTC";
  meta.title = "VGl0bGU=";
  meta.page = "https://media.example/watch?v=1";
  meta.path = "/movies/a b.mp4";
  meta.thumb_path = "/movies/.a.jpg";
  // Holds a colon, a comma and brackets, which must come out just as the generated printer writes
  // them.
  meta.extend_info = {{"error", "it failed: (1, 2)"}};
  meta.http_headers = {{"Referer", "https://media.example/"}, {"User-Agent", "Mozilla/5.0"}};

  MediaChunk chunk;
  chunk.url = "https://cdn.example/a.mp4?x=1&y=2";
  chunk.length = -1;
  // Has no exact binary form, so its text depends on how many digits are printed.
  chunk.duration = 0.1;
  // Copied before any later change, so it shares the address but then gets its own length,
  // duration and map.
  MediaChunk other = chunk;
  other.length = std::numeric_limits<int64_t>::max();
  other.duration = 1e21;
  other.extend_info = {{"a", ""}, {"b", "c"}};

  MediaItem empty;
  MediaItem item;
  item.meta = meta;
  item.manifest = "https://cdn.example/a.m3u8";
  item.extension = ".mp4";
  item.is_live = true;
  item.length = 123456789;
  item.duration = -2.5;
  item.status = DownloaderStatus::ERRORS;
  item.chunks = {chunk, other};
  item.settings.output_type = "video";
  item.settings.output_format = "Mp4";
  // Differs from the record above in three ways: a status without a name, a duration that is not a
  // number, and one chunk in place of two.
  MediaItem odd = item;
  odd.status = static_cast<DownloaderStatus::type>(42);
  odd.duration = std::nan("");
  odd.chunks = {other};

  MediaList list;
  list.meta = meta;
  list.items = {"a", "b"};
  list.status = DownloaderStatus::PENDING;
  MediaList one = list;
  one.items = {"a"};

  Configuration config;
  config.movie_path = "/movies";
  config.max_downloads = -3;
  config.output_format = "Mp3";

  // Comparing texts also works for NaN, which is unequal to itself and would defeat a comparison
  // of the records.
  for (const MediaItem& record : {empty, item, odd}) {
    EXPECT_EQ(ToLogText(record), apache::thrift::to_string(record));
  }
  // Covers lists of no, two and one identifiers, where the separators are easiest to get wrong.
  for (const MediaList& record : {MediaList(), list, one}) {
    EXPECT_EQ(ToLogText(record), apache::thrift::to_string(record));
  }
  // The nested records are also compared on their own, since each can be logged without the record
  // around it.
  EXPECT_EQ(ToLogText(meta), apache::thrift::to_string(meta));
  EXPECT_EQ(ToLogText(chunk), apache::thrift::to_string(chunk));
  EXPECT_EQ(ToLogText(item.settings), apache::thrift::to_string(item.settings));
  EXPECT_EQ(ToLogText(config), apache::thrift::to_string(config));
}

}  // namespace
}  // namespace strandway::rpc
