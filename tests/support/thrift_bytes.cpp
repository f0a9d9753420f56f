/*
 * Builds and parses single Thrift messages in memory, without a connection. The argument functions
 * return a BodyWriter that owns its value, and MessageBytes runs that writer between the message
 * header and end over a memory buffer. ParseExceptionAnswer goes the other way, from raw bytes to
 * the header's fields and the exception's text and type.
 */
#include "support/thrift_bytes.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>

namespace strandway::testing {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The binary protocol does not write struct names, so this comes to a single stop byte.
void WriteEmptyStruct(apache::thrift::protocol::TProtocol& out) {
  out.writeStructBegin("args");
  out.writeFieldStop();
  out.writeStructEnd();
}

namespace {

// The value writer is moved into the returned closure, which can therefore outlive this call and
// be run more than once.
BodyWriter FieldOne(apache::thrift::protocol::TType type, BodyWriter value) {
  return [type, value = std::move(value)](apache::thrift::protocol::TProtocol& out) {
    out.writeStructBegin("args");
    out.writeFieldBegin("field", type, 1);
    value(out);
    out.writeFieldEnd();
    out.writeFieldStop();
    out.writeStructEnd();
  };
}

}  // namespace

BodyWriter StringArgument(std::string value) {
  return FieldOne(apache::thrift::protocol::T_STRING,
                  [value = std::move(value)](auto& out) { out.writeString(value); });
}

BodyWriter StringListArgument(std::vector<std::string> values) {
  return FieldOne(apache::thrift::protocol::T_LIST, [values = std::move(values)](auto& out) {
    // The element type and count precede the elements, so the count must match the number of
    // strings the loop writes.
    out.writeListBegin(apache::thrift::protocol::T_STRING, static_cast<uint32_t>(values.size()));
    for (const std::string& value : values) out.writeString(value);
    out.writeListEnd();
  });
}

BodyWriter ConfigurationArgument(rpc::Configuration config) {
  return FieldOne(apache::thrift::protocol::T_STRUCT,
                  [config = std::move(config)](auto& out) { config.write(&out); });
}

std::string MessageBytes(const std::string& name, apache::thrift::protocol::TMessageType type,
                         int32_t seqid, const BodyWriter& body, bool versioned) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  // The two zeros set no limit on string and container sizes.
  TBinaryProtocol out(buffer, 0, 0, /*strict_read=*/false, /*strict_write=*/versioned);
  out.writeMessageBegin(name, type, seqid);
  body(out);
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

std::optional<ExceptionAnswer> ParseExceptionAnswer(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  ExceptionAnswer answer;
  // A versioned header opens with the bytes 80 01. An unversioned one opens with the length of the
  // name, such as 00 00 00 04 for a name of four letters.
  answer.versioned =
      static_cast<unsigned char>(bytes[0]) == 0x80 && static_cast<unsigned char>(bytes[1]) == 0x01;
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
  // With its default settings the protocol reads both header forms.
  TBinaryProtocol in(buffer);
  // Truncated or malformed bytes make these reads throw, which is turned into an empty result.
  try {
    in.readMessageBegin(answer.name, answer.type, answer.seqid);
    apache::thrift::TApplicationException error;
    error.read(&in);
    in.readMessageEnd();
    answer.message = error.what();
    answer.exception_type = error.getType();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace strandway::testing
