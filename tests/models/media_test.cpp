/*
 * Checks the stored form of media records from two sides. FullItem and FullList, both built on
 * FullMeta, supply records that are encoded with ToBinary and must come back equal through
 * FromBinary. The remaining tests compare the partial readers, StatusFromBinary and
 * ItemsFromBinary, with a full decode of the same bytes, so that a shortcut cannot accept or
 * return something the full decode would not. Older, damaged or odd records are made by editing
 * the MessagePack through nlohmann::json or by writing the bytes out by hand.
 */
#include "models/media.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/base64.h"

namespace strandway {
namespace {

// Picks values that a careless encoding would damage: a Base64 title over non-ASCII UTF-8 text, a
// URL with a query, and a map entry whose key is empty. The caller chooses `is_list`, so the same
// description serves items and lists.
rpc::MediaMeta FullMeta(bool is_list) {
  rpc::MediaMeta meta;
  meta.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  meta.parent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  meta.is_list = is_list;
  meta.time = "2024-01-15 07:34:56.123456789 -0500 EST";
  meta.title = EncodeBase64("My Video \xe2\x80\x98quoted\xe2\x80\x99");
  meta.page = "https://example.org/watch?v=1&t=2";
  meta.path = "/srv/movies/My Video.mp4";
  meta.thumb_path = "/srv/movies/thumbnails/0f8fad5b-d9cb-469f-a165-70867728950e.jpg";
  meta.extend_info = {{"uploader", "someone"}, {"", "empty key"}};
  meta.http_headers = {{"Referer", "https://example.org/"}, {"User-Agent", "Strandway"}};
  return meta;
}

// The tests depend on particular values here. DOWNLOADING is what the status test expects back,
// and "Mkv" and 720 are what the height cap test starts from.
rpc::MediaItem FullItem() {
  rpc::MediaItem item = NewMediaItem();
  item.meta = FullMeta(false);
  item.manifest = "https://example.org/master.m3u8";
  item.extension = ".mp4";
  item.thumbnail = "https://example.org/thumb.jpg";
  item.protocol = "hls";
  item.is_live = true;
  // This is 2^53 + 1. A detour through a double would turn it into 9007199254740992, and the
  // equality check would fail.
  item.length = 9'007'199'254'740'993;  // beyond a double's exact integers
  item.duration = 5025.75;
  item.status = rpc::DownloaderStatus::DOWNLOADING;
  // The two chunks differ in each field set here, with lengths of -1 and -2 and durations of 0.1
  // and 1.1, so a swapped, dropped or repeated chunk breaks equality. The negative lengths also
  // show that the sign survives.
  for (int i = 0; i < 2; ++i) {
    rpc::MediaChunk chunk;
    chunk.url = "https://example.org/part" + std::to_string(i);
    chunk.path = "/srv/movies/part" + std::to_string(i);
    chunk.length = -1 - i;
    chunk.duration = 0.1 + i;
    chunk.extend_info = {{"index", std::to_string(i)}};
    item.chunks.push_back(chunk);
  }
  item.settings.output_type = "video";
  item.settings.output_format = "Mkv";
  item.settings.max_height = 720;
  return item;
}

// Has a different status and different settings from FullItem, so a reader that returned a fixed
// value could not satisfy the checks on both.
rpc::MediaList FullList() {
  rpc::MediaList list = NewMediaList();
  list.meta = FullMeta(true);
  list.items = {"16fd2706-8baf-433b-82eb-8c7fada847da", "886313e1-3b8a-4372-9b90-0c9aee199e5d"};
  list.status = rpc::DownloaderStatus::PAUSE;
  list.settings.output_type = "audio";
  list.settings.output_format = "Mp3";
  list.settings.max_height = 1080;
  return list;
}

TEST(StoredFormTest, FullyPopulatedRecordsReadBackEqual) {
  {
    SCOPED_TRACE("item");
    rpc::MediaItem written = FullItem();
    Result<std::string> bytes = ToBinary(written);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    rpc::MediaItem read;
    Status status = FromBinary(bytes.value(), &read);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(read, written);
    // The flags are checked apart from equality because they matter when a record is sent on:
    // WriteRecord refuses an item or list whose meta or settings is not flagged as set.
    EXPECT_TRUE(read.__isset.meta);
    EXPECT_TRUE(read.__isset.settings);
  }
  {
    SCOPED_TRACE("list");
    rpc::MediaList written = FullList();
    Result<std::string> bytes = ToBinary(written);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    rpc::MediaList read;
    Status status = FromBinary(bytes.value(), &read);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(read, written);
    EXPECT_TRUE(read.__isset.meta);
    EXPECT_TRUE(read.__isset.settings);
  }
}

// Records stored before downloads had a height cap have no "MaxHeight": they
// read as the best there is, their other settings as stored.
TEST(StoredFormTest, SettingsStoredWithoutAHeightCapReadAsTheBest) {
  using Json = nlohmann::json;
  // Starts from a record with a cap of 720, so the 0 expected below can only come from the key
  // being absent.
  const std::string stored = ToBinary(FullItem()).value();
  Json older = Json::from_msgpack(stored.begin(), stored.end());
  // erase returns how many keys it removed. Requiring 1 confirms that the cap is stored under this
  // name inside "Settings" before the test relies on its absence.
  ASSERT_EQ(older["Settings"].erase("MaxHeight"), 1u);
  const std::vector<uint8_t> bytes = Json::to_msgpack(older);
  // The same item bytes go through both overloads of FromBinary, because each has to fill in the
  // missing cap.
  for (bool as_list : {false, true}) {
    SCOPED_TRACE(as_list ? "read as a list" : "read as an item");
    rpc::DownloadSettings settings;
    Status status;
    if (as_list) {
      rpc::MediaList list;
      status = FromBinary(std::string(bytes.begin(), bytes.end()), &list);
      settings = list.settings;
    } else {
      rpc::MediaItem item;
      status = FromBinary(std::string(bytes.begin(), bytes.end()), &item);
      settings = item.settings;
    }
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(settings.output_format, "Mkv");
    EXPECT_EQ(settings.max_height, 0);
  }
}

// An item and a list share the layout of their meta, status and settings, so item bytes can be
// read as a list without an error. Success alone therefore does not tell the two kinds apart:
// `meta.is_list` does, and the item's own fields, such as its chunks, are passed over.
TEST(StoredFormTest, StoredItemDecodesAsAListThatIsNotAList) {
  rpc::MediaItem item = FullItem();
  Result<std::string> bytes = ToBinary(item);
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();

  rpc::MediaList list;
  Status status = FromBinary(bytes.value(), &list);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(list.meta.is_list);
  EXPECT_EQ(list.meta, item.meta);
  EXPECT_EQ(list.status, item.status);
  EXPECT_EQ(list.settings, item.settings);
  EXPECT_TRUE(list.items.empty());
}

// The status alone, as the library's scan at opening reads it, is the one
// the whole record gives; where the whole record would be needed to tell,
// it is an error.
TEST(StoredFormTest, StatusIsReadAloneAsTheWholeRecordGivesIt) {
  EXPECT_EQ(StatusFromBinary(ToBinary(FullItem()).value()).value(),
            rpc::DownloaderStatus::DOWNLOADING);
  EXPECT_EQ(StatusFromBinary(ToBinary(FullList()).value()).value(), rpc::DownloaderStatus::PAUSE);

  using Json = nlohmann::json;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // False means that StatusFromBinary must return an error. The loop then stops before it looks
    // at `status`, which is why those rows leave it at 0.
    bool found;
    int status;
  };
  // MessagePack maps with a "Status" key, twice where the last one counts.
  const std::vector<uint8_t> twice = {0x82, 0xa6, 'S', 't', 'a', 't', 'u', 's', 0x03,
                                      0xa6, 'S',  't', 'a', 't', 'u', 's', 0x02};
  // The later null replaces the earlier 3, so the reader must not fall back on the first value it
  // met.
  const std::vector<uint8_t> then_null = {0x82, 0xa6, 'S', 't', 'a', 't', 'u', 's', 0x03,
                                          0xa6, 'S',  't', 'a', 't', 'u', 's', 0xc0};
  // A Json object cannot hold a key twice, end early or carry extra bytes, so those rows are
  // spelled out by hand. In "last of two" the values are 3 and then 2, and PAUSE is expected, from
  // the second. "fraction" shows that 3.0 is refused although it equals a whole number, and
  // "nested only" that a "Status" inside "Meta" does not count.
  const std::vector<Case> cases = {
      {"last of two", twice, true, rpc::DownloaderStatus::PAUSE},
      {"null after a value", then_null, false, 0},
      {"nested only", Json::to_msgpack(Json{{"Meta", {{"Status", 3}}}}), false, 0},
      {"text", Json::to_msgpack(Json{{"Status", "DOWNLOADING"}}), false, 0},
      {"map", Json::to_msgpack(Json{{"Status", {{"a", 1}}}}), false, 0},
      {"fraction", Json::to_msgpack(Json{{"Status", 3.0}}), false, 0},
      {"not a map", Json::to_msgpack(Json::array({"Status", 3})), false, 0},
      {"trailing bytes", {0x81, 0xa6, 'S', 't', 'a', 't', 'u', 's', 0x03, 0x00}, false, 0},
      {"cut short", {0x82, 0xa6, 'S', 't', 'a', 't', 'u', 's', 0x03}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.bytes.begin(), c.bytes.end());
    Result<rpc::DownloaderStatus::type> status = StatusFromBinary(bytes);
    ASSERT_EQ(status.ok(), c.found) << (status.ok() ? "" : status.status().message());
    if (!c.found) continue;
    EXPECT_EQ(status.value(), c.status);
    // The full decode is consulted only for rows with a status, where both routes must agree.
    EXPECT_EQ(GetStatus(MediaFromBinary(bytes).value()), status.value());
  }
}

// The members read in place, as the library's opening checks them, are the
// ones the whole record gives; where the whole record is refused, so are
// they.
TEST(StoredFormTest, ItemsAreReadInPlaceAsTheWholeRecordGivesThem) {
  using Json = nlohmann::json;
  const Json meta = {{"IsList", true}, {"UUID", "l"}};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Applies to both readers: ItemsFromBinary and FromBinary must accept or refuse the row
    // together.
    bool readable;
  };
  // Two "Items" keys, where the last one counts.
  std::vector<uint8_t> twice = {0x82, 0xa5, 'I', 't', 'e', 'm',  's',  0x91, 0xa1, 'a', 0xa5,
                                'I',  't',  'e', 'm', 's', 0x92, 0xa1, 'b',  0xa1, 'c'};
  // A missing or null "Items" is readable, while a value of the wrong type is an error, even when
  // it is one member among good ones. "last of two" holds "a" under the first key and "b", "c"
  // under the second, so the result must be "b", "c".
  const std::vector<Case> cases = {
      {"members", Json::to_msgpack(Json{{"Meta", meta}, {"Items", {"a", "b", ""}}}), true},
      {"none", Json::to_msgpack(Json{{"Meta", meta}}), true},
      {"null", Json::to_msgpack(Json{{"Meta", meta}, {"Items", nullptr}}), true},
      {"last of two", twice, true},
      {"nested only", Json::to_msgpack(Json{{"Meta", {{"Items", {"x"}}}}}), true},
      {"a number among them", Json::to_msgpack(Json{{"Items", Json::array({"a", 1})}}), false},
      {"a list among them", Json::to_msgpack(Json{{"Items", Json::array({"a", {"b"}})}}), false},
      {"text", Json::to_msgpack(Json{{"Items", "a"}}), false},
      {"map", Json::to_msgpack(Json{{"Items", {{"a", "b"}}}}), false},
      {"not a map", Json::to_msgpack(Json::array({"Items", {"a"}})), false},
      {"cut short", {0x81, 0xa5, 'I', 't', 'e', 'm', 's', 0x92, 0xa1, 'a'}, false},
      // A header that claims billions of members, in a record of a few bytes.
      {"a list longer than its record",
       {0x81, 0xa5, 'I', 't', 'e', 'm', 's', 0xdd, 0xe4, 0xe4, 0xe4, 0xe4},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.bytes.begin(), c.bytes.end());
    Result<std::vector<std::string_view>> items = ItemsFromBinary(bytes);
    ASSERT_EQ(items.ok(), c.readable) << (items.ok() ? "" : items.status().message());
    rpc::MediaList list = NewMediaList();
    ASSERT_EQ(FromBinary(bytes, &list).ok(), c.readable);
    if (!c.readable) continue;
    // The views are copied into strings to compare them with the decoded list. They own no text,
    // so `bytes` has to outlive them.
    EXPECT_EQ(std::vector<std::string>(items.value().begin(), items.value().end()), list.items);
  }
  // Kept in a named string, since the views returned for a temporary would be left without their
  // text.
  const std::string stored = ToBinary(FullList()).value();
  Result<std::vector<std::string_view>> items = ItemsFromBinary(stored);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(std::vector<std::string>(items.value().begin(), items.value().end()), FullList().items);
}

}  // namespace
}  // namespace strandway
