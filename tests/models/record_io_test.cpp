/*
 * Checks the error texts that ReadRecord and WriteRecord put in front of a protocol's own error to
 * say which step of which record failed. For reads, a Body writes deliberately incomplete or
 * invalid bytes, PlainError learns what the untraced read says about them, and the traced read
 * must give that same text behind the expected prefix. For writes, a BudgetTransport fails at a
 * chosen byte, so the arithmetic of field sizes selects the step. Further tests run the tracing
 * under a generated processor, refuse records with absent parts, and cut a good record at each
 * length.
 */
#include "models/record_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <functional>
#include <memory>
#include <string>

#include "ConfigService.h"
#include "DatabaseService.h"
#include "ViewService.h"
#include "models/rpc_methods.h"

namespace strandway {
namespace {

using apache::thrift::protocol::StoredMessageProtocol;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using testing::EndsWith;
namespace wire = apache::thrift::protocol;

using Body = std::function<void(TProtocol&)>;
using Writer = std::function<Status(TProtocol&)>;

// JSON is needed for a failure at the start of a struct: the binary protocol reads no bytes there,
// so it cannot fail at that step.
enum class Format { kBinary, kJson };

// Gives the name under which a method's argument record is traced. The lookup result is
// dereferenced directly, so the pair must be one that FindRpcMethod knows.
std::string Args(std::string_view service, std::string_view method) {
  return ArgsRecordName(*FindRpcMethod(service, method));
}

// A `container_limit` of 0 means no limit to the binary protocol. The JSON protocol is made
// without one, so the argument has no effect there.
std::shared_ptr<TProtocol> Over(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                Format format, int32_t container_limit = 0) {
  if (format == Format::kJson) return std::make_shared<TJSONProtocol>(transport);
  auto binary = std::make_shared<TBinaryProtocol>(transport);
  binary->setContainerSizeLimit(container_limit);
  return binary;
}

// Collects what `body` writes through a protocol over memory. The body drives the protocol call by
// call instead of writing a generated record, so it can stop halfway through a value or announce a
// type it does not deliver.
std::string Bytes(const Body& body, Format format = Format::kBinary) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  body(*Over(buffer, format));
  return buffer->getBufferAsString();
}

// Copies the bytes into a new buffer, so each call reads from the first byte. Reading consumes the
// buffer, and the tests read the same message twice, plain and traced.
std::shared_ptr<TProtocol> Reading(const std::string& bytes, Format format = Format::kBinary,
                                   int32_t container_limit = 0) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
  return Over(buffer, format, container_limit);
}

// The name is left empty because the binary protocol does not send it. A header is one type byte
// and two id bytes, which is why a lone writeByte of a type makes a header that is cut off.
void Field(TProtocol& out, TType type, int16_t id) { out.writeFieldBegin("", type, id); }

// The generated read of a fresh T, alone or traced.
struct Reader {
  // Lets the protocol's exception escape, whereas `traced` turns it into a Status.
  std::function<void(TProtocol&)> plain;
  std::function<Status(TProtocol&)> traced;
};

// Hides the record type behind two functions, so one table can hold cases for different records.
// Each call reads into a new T, so fields left by an earlier failed read cannot influence the next
// one.
template <class T>
Reader Into(std::string type_name) {
  return {[](TProtocol& in) { T().read(&in); },
          [type_name](TProtocol& in) {
            T record;
            return ReadRecord(in, &record, type_name);
          }};
}

// The protocol's own error for reading `bytes` without tracing.
std::string PlainError(const Reader& reader, const std::string& bytes,
                       Format format = Format::kBinary, int32_t container_limit = 0) {
  try {
    reader.plain(*Reading(bytes, format, container_limit));
  } catch (const std::exception& e) {
    return e.what();
  }
  // ADD_FAILURE is used because FAIL returns from the function without a value, which a function
  // returning a string cannot do. The test is marked as failed and goes on with an empty text.
  ADD_FAILURE() << "the message reads without error";
  return "";
}

// Writes `record`, which outlives the writer (argument records do not copy).
template <class T>
Writer Writing(const T& record, std::string type_name) {
  // The record is held by reference, but the name is copied, because the parameter is gone by the
  // time the writer runs.
  return [&record, type_name](TProtocol& out) { return WriteRecord(out, record, type_name); };
}

rpc::MediaMeta Meta(const std::string& uuid) {
  rpc::MediaMeta meta;
  meta.uuid = uuid;
  meta.title = "Title " + uuid;
  meta.extend_info = {{"site", "example"}};
  meta.http_headers = {{"Referer", "https://example.org/"}, {"User-Agent", "test"}};
  return meta;
}

rpc::DownloadSettings Settings() {
  rpc::DownloadSettings settings;
  settings.output_type = "video";
  settings.output_format = "mp4";
  return settings;
}

rpc::MediaItem Item(const std::string& uuid) {
  rpc::MediaItem item;
  item.meta = Meta(uuid);
  item.settings = Settings();
  // Assigning a member directly does not raise Thrift's flag for it. Without this line WriteRecord
  // would refuse the item as having no meta.
  item.__isset.meta = item.__isset.settings = true;
  item.manifest = "https://example.org/" + uuid + ".m3u8";
  item.is_live = true;
  item.length = 1234;
  item.duration = 12.5;
  item.status = rpc::DownloaderStatus::DOWNLOADING;
  rpc::MediaChunk chunk;
  chunk.url = "https://example.org/1.ts";
  chunk.length = 99;
  chunk.extend_info = {{"key", "value"}};
  // Two equal chunks make the list longer than one, so reading back also covers the step from one
  // element to the next.
  item.chunks = {chunk, chunk};
  return item;
}

// Budgets bytes and fails every write past them.
class BudgetTransport : public apache::thrift::transport::TTransport {
 public:
  explicit BudgetTransport(uint32_t budget) : budget_(budget) {}

 private:
  // A write is taken whole or refused whole. With a budget of 3, the type byte and the two id
  // bytes of a field header pass and leave 0, and the first write of the value then throws.
  // Comparing before subtracting keeps the unsigned budget from wrapping round.
  void write_virt(const uint8_t*, uint32_t size) override {
    if (size > budget_) throw TTransportException("write budget spent");
    budget_ -= size;
  }
  uint32_t budget_;
};

// Each case breaks off at one step, and the prefix lists the enclosing records from the outside
// in. A failure in a field header reports field 0, because the id has not been read at that point.
TEST(RecordIoTest, ReadFailuresNameTheStepAndTheRecords) {
  const std::string item_args = Args("ViewService", "media_item_info");
  struct Case {
    const char* name;
    Reader reader;
    Body body;
    std::string prefix;  // in front of the protocol's own error
    Format format = Format::kBinary;
    int32_t container_limit = 0;
  };
  const Case cases[] = {
      {"struct begin", Into<rpc::Configuration>("Configuration"),
       [](TProtocol& out) { out.getTransport()->write(reinterpret_cast<const uint8_t*>("["), 1); },
       "Configuration read error: ", Format::kJson},
      {"field header after a whole field", Into<rpc::Configuration>("Configuration"),
       [](TProtocol& out) {
         // Field 1 is complete, so the failure belongs to the header after it: its type byte is
         // there but its id is missing. The text must therefore not mention field 1.
         Field(out, wire::T_STRING, 1);
         out.writeString("m");
         out.writeByte(wire::T_I64);
       },
       "Configuration field 0 read error: "},
      {"scalar field", Into<rpc::Configuration>("Configuration"),
       [](TProtocol& out) {
         // Announces eight bytes and delivers four, so the header reads well and the value fails.
         // Other cases use the same trick with two bytes where a string's four-byte length should
         // be.
         Field(out, wire::T_I64, 2);
         out.writeI32(0);
       },
       "error reading field 2: "},
      {"string of negative size", Into<rpc::Configuration>("Configuration"),
       [](TProtocol& out) {
         Field(out, wire::T_STRING, 3);
         out.writeI32(-5);
       },
       "error reading field 3: "},
      {"field header in the nested meta", Into<rpc::MediaItem>("MediaItem"),
       [](TProtocol& out) {
         Field(out, wire::T_STRUCT, 1);
         out.writeByte(wire::T_STRING);
       },
       "MediaMeta error reading struct: MediaMeta field 0 read error: "},
      {"second chunk", Into<rpc::MediaItem>("MediaItem"),
       [](TProtocol& out) {
         // The list promises two chunks. The stop marker makes the first an empty but whole
         // struct, so the failure falls in the second and shows that tracing still works after one
         // element has ended.
         Field(out, wire::T_LIST, 10);
         out.writeListBegin(wire::T_STRUCT, 2);
         out.writeFieldStop();
         Field(out, wire::T_I64, 3);
         out.writeI32(0);
       },
       "MediaChunk error reading struct: error reading field 3: "},
      {"settings of an item", Into<rpc::MediaItem>("MediaItem"),
       [](TProtocol& out) {
         Field(out, wire::T_STRUCT, 11);
         Field(out, wire::T_STRING, 1);
         out.writeI16(0);
       },
       "DownloadSettings error reading struct: error reading field 1: "},
      {"skipped unknown field in the meta", Into<rpc::MediaItem>("MediaItem"),
       [](TProtocol& out) {
         // The reader does not know field 99 and skips it. The skip adds no step to the text,
         // which names only the surrounding MediaMeta.
         Field(out, wire::T_STRUCT, 1);
         Field(out, wire::T_STRING, 99);
         out.writeI16(0);
       },
       "MediaMeta error reading struct: "},
      {"negative list size", Into<rpc::MediaItem>("MediaItem"),
       [](TProtocol& out) {
         // The list header is written piece by piece, because writeListBegin takes an unsigned
         // size.
         Field(out, wire::T_LIST, 10);
         out.writeByte(wire::T_STRUCT);
         out.writeI32(-1);
       },
       "error reading list begin: "},
      {"map key", Into<rpc::MediaMeta>("MediaMeta"),
       [](TProtocol& out) {
         // The key's length is cut off. Map keys and values have no field id of their own, so the
         // text says field 0 and not 9, the id of the map.
         Field(out, wire::T_MAP, 9);
         out.writeMapBegin(wire::T_STRING, wire::T_STRING, 1);
         out.writeI16(0);
       },
       "error reading field 0: "},
      {"meta of a list", Into<rpc::MediaList>("MediaList"),
       [](TProtocol& out) {
         Field(out, wire::T_STRUCT, 1);
         Field(out, wire::T_STRING, 5);
         out.writeI16(0);
       },
       "MediaMeta error reading struct: error reading field 5: "},
      {"field after a whole list", Into<rpc::MediaList>("MediaList"),
       [](TProtocol& out) {
         // The string list is complete, so the tracing must have returned to the fields of the
         // MediaList when field 3 fails.
         Field(out, wire::T_LIST, 2);
         out.writeListBegin(wire::T_STRING, 1);
         out.writeString("a");
         out.writeListEnd();
         Field(out, wire::T_I32, 3);
         out.writeI16(0);
       },
       "error reading field 3: "},
      {"list over the container limit", Into<rpc::ViewService_media_item_info_args>(item_args),
       [](TProtocol& out) {
         // Three elements exceed the limit of 2 set for this case. The size is checked as the
         // header is read, so the error comes before the missing elements matter.
         Field(out, wire::T_LIST, 1);
         out.writeListBegin(wire::T_STRUCT, 3);
       },
       "error reading list begin: ", Format::kBinary, 2},
      {"meta of an item in arguments", Into<rpc::ViewService_media_item_info_args>(item_args),
       [](TProtocol& out) {
         // Two records lie between the arguments and the failing header, so the prefix has to name
         // both, MediaItem before MediaMeta.
         Field(out, wire::T_LIST, 1);
         out.writeListBegin(wire::T_STRUCT, 1);
         Field(out, wire::T_STRUCT, 1);
         out.writeByte(wire::T_STRING);
       },
       "MediaItem error reading struct: MediaMeta error reading struct: MediaMeta field 0 read "
       "error: "},
      {"settings of a list in arguments",
       Into<rpc::ViewService_media_list_info_args>(Args("ViewService", "media_list_info")),
       [](TProtocol& out) {
         Field(out, wire::T_LIST, 1);
         out.writeListBegin(wire::T_STRUCT, 1);
         Field(out, wire::T_STRUCT, 4);
         Field(out, wire::T_STRING, 2);
         out.writeI16(0);
       },
       "MediaList error reading struct: DownloadSettings error reading struct: error reading "
       "field 2: "},
      {"settings in arguments",
       Into<rpc::DatabaseService_update_media_download_settings_args>(
           Args("DatabaseService", "update_media_download_settings")),
       [](TProtocol& out) {
         Field(out, wire::T_STRUCT, 2);
         Field(out, wire::T_STRING, 1);
         out.writeI16(0);
       },
       "DownloadSettings error reading struct: error reading field 1: "},
      {"configuration in arguments",
       Into<rpc::ViewService_media_config_info_args>(Args("ViewService", "media_config_info")),
       [](TProtocol& out) {
         Field(out, wire::T_STRUCT, 1);
         Field(out, wire::T_I64, 2);
         out.writeI16(0);
       },
       "Configuration error reading struct: error reading field 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Bytes(c.body, c.format);
    // The expected error is taken from an untraced read of the same bytes, so the table does not
    // depend on how Thrift words its messages.
    std::string protocol_error = PlainError(c.reader, bytes, c.format, c.container_limit);
    Status status = c.reader.traced(*Reading(bytes, c.format, c.container_limit));
    EXPECT_EQ(status.message(), c.prefix + protocol_error);
  }
}

// What the router does: the generated processor reads the argument record
// through the tracing protocol laid over the stored message.
TEST(RecordIoTest, TracesArgumentsReadByAGeneratedProcessor) {
  // The bytes hold only the argument record, without a message header. Its configuration breaks
  // off in field 2, two bytes into an eight-byte number.
  std::string bytes = Bytes([](TProtocol& out) {
    Field(out, wire::T_STRUCT, 1);
    Field(out, wire::T_I64, 2);
    out.writeI16(0);
  });
  // The type name may be empty here because PlainError uses only the untraced half of the Reader.
  std::string protocol_error = PlainError(Into<rpc::ConfigService_update_config_args>(""), bytes);
  rpc::ConfigServiceProcessor processor(std::make_shared<rpc::ConfigServiceNull>());
  // StoredMessageProtocol answers the processor's request for the message header with the name,
  // type and sequence id given here, and passes the other reads on to the bytes. The tracing lies
  // outside it, so it sees each read the processor makes.
  auto traced = std::make_shared<RecordTracingProtocol>(
      std::make_shared<StoredMessageProtocol>(Reading(bytes), "update_config", wire::T_ONEWAY, 0),
      Args("ConfigService", "update_config"));
  auto out = Over(std::make_shared<TMemoryBuffer>(), Format::kBinary);
  try {
    processor.process(traced, out, nullptr);
    FAIL() << "the processor read a cut-off record";
  } catch (const std::exception& e) {
    // The exception carries only the protocol's error. The prefix comes from the state that
    // `traced` has gathered, so the protocol object must still be at hand when the exception is
    // caught.
    EXPECT_EQ(traced->ErrorText(e),
              "Configuration error reading struct: error reading field 2: " + protocol_error);
  }
}

TEST(RecordIoTest, WriteFailuresNameTheStepAndTheRecords) {
  // One-letter strings keep the sums short. A string field takes 3 + 4 + 1 = 8 bytes, the i64
  // takes 3 + 8 = 11 and the unset i32 after them 3 + 4 = 7. A budget of 8 + 11 + 8 + 7 = 34 thus
  // covers the fields and fails on the stop marker.
  rpc::Configuration config;
  config.movie_path = "m";
  config.max_downloads = 2;
  config.output_format = "f";
  // Fields left empty are still written: two empty strings at 7 bytes each and two eight-byte
  // numbers at 11. Adding 3 for the map's field header and 6 for the map header gives 45, so the
  // first key is the write that fails.
  rpc::MediaChunk chunk;
  chunk.extend_info = {{"k", "v"}};
  rpc::MediaItem item = Item("a");
  // A budget of 3 pays for the header of the list field and fails on the list header. With 5 more
  // for that and 3 for the header of the item's meta, 11 in all, the failure moves to the uuid
  // inside the meta.
  rpc::ViewService_media_item_info_args args;
  args.info = {item};
  const std::string item_args = Args("ViewService", "media_item_info");
  struct Case {
    const char* name;
    Writer write;
    uint32_t budget;       // bytes the transport takes before it fails
    std::string expected;  // in front of the transport's error
  };
  // Binary sizes: a field header takes 3 bytes, a string 4 + its length, an
  // i32 4, an i64 or a double 8, a list header 5, a map header 6.
  const Case cases[] = {
      {"field header", Writing(config, "Configuration"), 0,
       "Configuration write field begin error 1:movie_path: "},
      {"field value", Writing(config, "Configuration"), 3,
       "Configuration.movie_path (1) field write error: "},
      {"second field value", Writing(config, "Configuration"), 8 + 3,
       "Configuration.max_downloads (2) field write error: "},
      {"stop marker", Writing(config, "Configuration"), 8 + 11 + 8 + 7, "write field stop error: "},
      {"map entry", Writing(chunk, "MediaChunk"), 7 + 7 + 11 + 11 + 3 + 6,
       "MediaChunk. (0) field write error: "},
      {"nested meta", Writing(item, "MediaItem"), 3,
       "MediaMeta error writing struct: MediaMeta write field begin error 1:uuid: "},
      {"list begin in arguments", Writing(args, item_args), 3, "error writing list begin: "},
      {"meta of an item in arguments", Writing(args, item_args), 3 + 5 + 3,
       "MediaItem error writing struct: MediaMeta error writing struct: MediaMeta write field "
       "begin error 1:uuid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own transport, since writing uses up the budget.
    auto out = Over(std::make_shared<BudgetTransport>(c.budget), Format::kBinary);
    EXPECT_EQ(c.write(*out).message(), c.expected + "write budget spent");
  }
}

TEST(RecordIoTest, RefusesItemsAndListsWithoutMetaOrSettings) {
  rpc::MediaItem no_meta = Item("a");
  no_meta.__isset.meta = false;
  rpc::MediaList no_settings;
  no_settings.meta = Meta("b");
  // Flags the meta as set, so that the settings are the only part missing and the error must name
  // them.
  no_settings.__isset.meta = true;
  rpc::MediaItem no_item_settings = Item("c");
  no_item_settings.__isset.settings = false;
  rpc::ViewService_media_item_info_args args;
  // The faulty item comes second, behind a complete one. A check made item by item while writing
  // would already have sent the first.
  args.info = {Item("a"), no_item_settings};
  struct Case {
    const char* name;
    Writer write;
    std::string expected;
  };
  const Case cases[] = {
      {"item without meta", Writing(no_meta, "MediaItem"),
       "MediaItem error writing struct: meta (1) is absent"},
      {"list without settings", Writing(no_settings, "MediaList"),
       "MediaList error writing struct: settings (4) is absent"},
      {"arguments holding an item without settings",
       Writing(args, Args("ViewService", "media_item_info")),
       "MediaItem error writing struct: settings (11) is absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<TMemoryBuffer>();
    EXPECT_EQ(c.write(*Over(buffer, Format::kBinary)).message(), c.expected);
    // The refusal has to come before the first byte, otherwise the other side would be left with
    // half a record.
    EXPECT_EQ(buffer->available_read(), 0u);
  }
}

TEST(RecordIoTest, WrittenRecordsReadBackAndEveryCutOffIsAnError) {
  rpc::MediaItem item = Item("a");
  auto buffer = std::make_shared<TMemoryBuffer>();
  ASSERT_TRUE(WriteRecord(*Over(buffer, Format::kBinary), item).ok());
  rpc::MediaItem item_back;
  ASSERT_TRUE(ReadRecord(*Reading(buffer->getBufferAsString()), &item_back).ok());
  EXPECT_EQ(item_back, item);

  const std::string name = Args("ViewService", "media_item_info");
  rpc::ViewService_media_item_info_args args;
  args.info = {Item("a"), Item("b")};
  // A new buffer is needed because the old one still holds the bytes of the single item.
  buffer = std::make_shared<TMemoryBuffer>();
  ASSERT_TRUE(WriteRecord(*Over(buffer, Format::kBinary), args, name).ok());
  const std::string bytes = buffer->getBufferAsString();
  rpc::ViewService_media_item_info_args args_back;
  ASSERT_TRUE(ReadRecord(*Reading(bytes), &args_back, name).ok());
  EXPECT_EQ(args_back.info, args.info);

  const Reader reader = Into<rpc::ViewService_media_item_info_args>(name);
  // Runs from an empty input up to one byte short of the whole, where only the final stop marker
  // is missing. A struct is complete only with that marker, so each of these inputs must fail.
  for (size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE("cut off after " + std::to_string(size) + " bytes");
    std::string cut = bytes.substr(0, size);
    Status status = reader.traced(*Reading(cut));
    std::string protocol_error = PlainError(reader, cut);
    ASSERT_FALSE(status.ok());
    // Every step of a whole record is traced: the text always has a prefix.
    EXPECT_THAT(status.message(), EndsWith(protocol_error));
    EXPECT_NE(status.message(), protocol_error);
  }
}

}  // namespace
}  // namespace strandway
