#include "utils/bounded_binary_protocol.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <memory>
#include <string>

namespace strandway {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::shared_ptr<TMemoryBuffer> BufferOf(const std::string& bytes) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
  return buffer;
}

TEST(BoundedBinaryProtocolTest, MessageNamesBeyondTheLimitFailBeforeTheyAreRead) {
  const std::string at_limit(kRpcNameLimit, 'n');
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"versioned, at the limit",
       BigEndian32(0x80010001) + BigEndian32(kRpcNameLimit) + at_limit + BigEndian32(5), true},
      {"unversioned, at the limit", BigEndian32(kRpcNameLimit) + at_limit + '\x01' + BigEndian32(5),
       true},
      // Only the header has arrived: a protocol that read on would fail for
      // want of bytes instead.
      {"versioned, 4 MiB", BigEndian32(0x80010001) + BigEndian32(4 * 1024 * 1024 - 1) + "Con",
       false},
      {"unversioned, one over", BigEndian32(kRpcNameLimit + 1) + "Con", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedBinaryProtocol protocol(BufferOf(c.bytes));
    std::string name;
    TMessageType type;
    int32_t seqid = 0;
    if (c.accepted) {
      protocol.readMessageBegin(name, type, seqid);
      EXPECT_EQ(name, at_limit);
      EXPECT_EQ(seqid, 5);
    } else {
      try {
        protocol.readMessageBegin(name, type, seqid);
        ADD_FAILURE() << "read a name beyond the limit";
      } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
      }
    }
  }
}

TEST(BoundedBinaryProtocolTest, LongStringsReadAsTheRuntimeWritesThem) {
  for (size_t length : {size_t{0}, size_t{11}, size_t{BoundedBinaryProtocol::kReadPiece},
                        size_t{BoundedBinaryProtocol::kReadPiece + 1}, size_t{1024 * 1024 + 3},
                        size_t{kRpcStringLimit}}) {
    SCOPED_TRACE(length);
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol writer(buffer);
    writer.writeString(text);
    writer.writeI32(42);  // what follows is left in place
    BoundedBinaryProtocol reader(buffer);
    std::string read;
    EXPECT_EQ(reader.readString(read), 4 + length);
    EXPECT_EQ(read, text);
    int32_t after = 0;
    reader.readI32(after);
    EXPECT_EQ(after, 42);
  }
  BoundedBinaryProtocol over(BufferOf(BigEndian32(kRpcStringLimit + 1)));
  std::string read;
  EXPECT_THROW(over.readString(read), TProtocolException);
}

TEST(BoundedBinaryProtocolTest, AnAnnouncedStringTakesRoomOnlyForTheBytesThatCame) {
  // The peer announces nearly 4 MiB and sends 100 kB before its connection
  // ends.
  std::string bytes = BigEndian32(kRpcStringLimit - 1) + std::string(100 * 1000, 'x');
  BoundedBinaryProtocol protocol(BufferOf(bytes));
  std::string read;
  EXPECT_THROW(protocol.readString(read), TTransportException);
  EXPECT_LE(read.capacity(), 4u * BoundedBinaryProtocol::kReadPiece);
}

}  // namespace
}  // namespace strandway
