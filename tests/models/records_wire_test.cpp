/*
 * Pins down the binary wire form of the generated record types, using Thrift's own protocol
 * classes directly. Messages composed field by field show that a reader copes with missing,
 * unknown and reordered fields. In the other direction, written items are taken apart by Walk,
 * which does not use the generated reader, so that matching mistakes in generated reading and
 * writing cannot cancel out. The last test compares raw bytes.
 */
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "strandway_types.h"

namespace strandway::rpc {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
namespace wire = apache::thrift::protocol;

// The writer runs before this returns, so lambdas passed in may capture local variables by
// reference.
std::string Bytes(const std::function<void(TProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  write(out);
  return buffer->getBufferAsString();
}

// Reads one record from `bytes`, which it must use up exactly.
template <class Record>
Record Read(const std::string& bytes) {
  // COPY gives the buffer its own bytes. The const_cast is there because the constructor takes a
  // non-const pointer; the caller's string is not written to.
  auto buffer =
      std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                      static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY);
  TBinaryProtocol in(buffer);
  Record record;
  record.read(&in);
  // Leftover bytes would mean that the reader stopped early or skipped an unknown field by the
  // wrong length.
  EXPECT_EQ(buffer->available_read(), 0u) << "bytes left after the record";
  return record;
}

MediaMeta ListMeta() {
  MediaMeta meta;
  meta.__set_uuid("list-1");
  meta.__set_is_list(true);
  meta.__set_title("A playlist");
  return meta;
}

// Writes a MediaList by hand with the fields of `ids`, in that order; id 99 is
// a string field no version of the record knows.
std::string RawMediaList(const std::vector<int16_t>& ids) {
  return Bytes([&](TProtocol& out) {
    out.writeStructBegin("MediaList");
    for (int16_t id : ids) {
      switch (id) {
        case 1:
          out.writeFieldBegin("meta", wire::T_STRUCT, 1);
          // The nested record writes its own stop marker, separate from the one that ends the list
          // record.
          ListMeta().write(&out);
          break;
        case 2:
          out.writeFieldBegin("items", wire::T_LIST, 2);
          // The count must match the strings that follow, or the reader would take the next field
          // header for an element or an element for a header.
          out.writeListBegin(wire::T_STRING, 2);
          out.writeString("item-1");
          out.writeString("item-2");
          out.writeListEnd();
          break;
        case 3:
          out.writeFieldBegin("status", wire::T_I32, 3);
          out.writeI32(DownloaderStatus::DOWNLOADING);
          break;
        case 4: {
          out.writeFieldBegin("settings", wire::T_STRUCT, 4);
          DownloadSettings settings;
          settings.__set_output_type("video");
          settings.__set_output_format("Mkv");
          settings.write(&out);
          break;
        }
        case 99:
          out.writeFieldBegin("comment", wire::T_STRING, 99);
          out.writeString("from a newer front end");
          break;
      }
      out.writeFieldEnd();
    }
    // The generated reader goes on asking for fields until it meets this marker, whatever ids came
    // before.
    out.writeFieldStop();
    out.writeStructEnd();
  });
}

// Field 99 has to be skipped by its wire type alone. Placed between known fields, it also shows
// that reading resumes exactly at the next header.
TEST(RecordsWireTest, ReadsMessagesWithMissingAndUnknownFields) {
  struct Case {
    const char* name;
    std::vector<int16_t> ids;
    bool has_settings;
  };
  const Case cases[] = {
      {"lacking field 4", {1, 2, 3}, false},
      {"extra string field 99", {1, 2, 99, 3, 4}, true},
      {"extra field 99 first and last", {99, 1, 2, 3, 4, 99}, true},
      {"fields in reverse order", {4, 3, 2, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaList list;
    ASSERT_NO_THROW(list = Read<MediaList>(RawMediaList(c.ids)));
    EXPECT_TRUE(list.__isset.meta);
    EXPECT_EQ(list.meta, ListMeta());
    EXPECT_TRUE(list.__isset.items);
    EXPECT_EQ(list.items, (std::vector<std::string>{"item-1", "item-2"}));
    EXPECT_TRUE(list.__isset.status);
    EXPECT_EQ(list.status, DownloaderStatus::DOWNLOADING);
    EXPECT_EQ(list.__isset.settings, c.has_settings);
    // An absent settings field leaves the default record in place, so its format reads as an empty
    // string.
    EXPECT_EQ(list.settings.output_format, c.has_settings ? "Mkv" : "");
  }
}

// The top-level fields of a written MediaItem as they appear on the wire.
struct ItemOnWire {
  std::vector<std::pair<int16_t, TType>> fields;
  // No status written here has this value, so an item without the field cannot pass the status
  // check.
  int32_t status = -1;
  // Marks that no list was seen, as T_STOP is not a type that elements can have.
  TType chunk_type = wire::T_STOP;
  uint32_t chunk_count = 0;
};

ItemOnWire Walk(const std::string& bytes) {
  auto buffer =
      std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                      static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY);
  TBinaryProtocol in(buffer);
  ItemOnWire seen;
  std::string name;
  in.readStructBegin(name);
  while (true) {
    TType type;
    int16_t id;
    in.readFieldBegin(name, type, id);
    // The stop marker is not a field, so it is left out of the recorded list.
    if (type == wire::T_STOP) break;
    seen.fields.emplace_back(id, type);
    // The type is tested as well as the id. A field with an unexpected type is then skipped by the
    // type it declares, and the walk stays in step and reports the difference through fields.
    if (id == 9 && type == wire::T_I32) {
      in.readI32(seen.status);
    } else if (id == 10 && type == wire::T_LIST) {
      in.readListBegin(seen.chunk_type, seen.chunk_count);
      // With the list header already read, the elements have to be skipped one at a time to arrive
      // at the next field header.
      for (uint32_t i = 0; i < seen.chunk_count; ++i) wire::skip(in, seen.chunk_type);
      in.readListEnd();
    } else {
      wire::skip(in, type);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
  return seen;
}

TEST(RecordsWireTest, MediaItemWritesEveryFieldWithItsWireType) {
  MediaChunk chunk;
  chunk.__set_url("https://example.com/a.ts");
  chunk.__set_length(1024);
  struct Case {
    const char* name;
    DownloaderStatus::type status;
    std::vector<MediaChunk> chunks;
  };
  const Case cases[] = {
      {"empty item with errors", DownloaderStatus::ERRORS, {}},
      {"item with two chunks", DownloaderStatus::CONVERTED, {chunk, chunk}},
      {"stopped item", DownloaderStatus::STOP, {}},
  };
  // Listed in the order of writing, which the comparison checks too. The items set just status and
  // chunks, so the other fields must be written even with default values.
  const std::vector<std::pair<int16_t, TType>> kFields = {
      {1, wire::T_STRUCT}, {2, wire::T_STRING}, {3, wire::T_STRING},  {4, wire::T_STRING},
      {5, wire::T_STRING}, {6, wire::T_BOOL},   {7, wire::T_I64},     {8, wire::T_DOUBLE},
      {9, wire::T_I32},    {10, wire::T_LIST},  {11, wire::T_STRUCT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaItem item;
    item.status = c.status;
    item.chunks = c.chunks;
    std::string bytes = Bytes([&](TProtocol& out) { item.write(&out); });

    ItemOnWire seen = Walk(bytes);
    EXPECT_EQ(seen.fields, kFields) << "a field is missing or has another wire type";
    EXPECT_EQ(seen.status, static_cast<int32_t>(c.status));
    // The element type is on the wire even for an empty list, so this holds for the cases without
    // chunks.
    EXPECT_EQ(seen.chunk_type, wire::T_STRUCT);
    EXPECT_EQ(seen.chunk_count, c.chunks.size());

    MediaItem back = Read<MediaItem>(bytes);
    EXPECT_EQ(back.status, c.status);
    // The item's presence flags were not raised by direct assignment, while those of the copy were
    // raised by reading; equality does not take them into account.
    EXPECT_EQ(back, item);
  }
}

TEST(RecordsWireTest, MediaItemBytesOfStatusAndEmptyChunks) {
  MediaItem item;
  item.status = DownloaderStatus::ERRORS;
  std::string bytes = Bytes([&](TProtocol& out) { item.write(&out); });
  // Field header: type 8 (i32), id 9; then the value 6.
  const std::string status_field("\x08\x00\x09\x00\x00\x00\x06", 7);
  // Field header: type 15 (list), id 10; then elements of type 12 (struct), 0 of them.
  const std::string chunks_field("\x0f\x00\x0a\x0c\x00\x00\x00\x00", 8);
  // Searched for anywhere in the record, since the offset depends on the fields before. The
  // explicit lengths 7 and 8 keep the zero bytes in the expected strings, and ids and values are
  // big-endian, so id 9 is 00 09.
  EXPECT_NE(bytes.find(status_field), std::string::npos);
  EXPECT_NE(bytes.find(chunks_field), std::string::npos);
}

}  // namespace
}  // namespace strandway::rpc
