#pragma once

#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "strandway_types.h"

namespace strandway::testing {

using BodyWriter = std::function<void(apache::thrift::protocol::TProtocol&)>;

// Writes an empty argument record: no fields, just the stop marker.
void WriteEmptyStruct(apache::thrift::protocol::TProtocol& out);

// Argument records whose field 1 is a text, a list of texts or a
// configuration record.
BodyWriter StringArgument(std::string value);
BodyWriter StringListArgument(std::vector<std::string> values);
BodyWriter ConfigurationArgument(rpc::Configuration config);

// The bytes of one message in the binary protocol: header, body, end. With
// `versioned` false the header has the old unversioned form.
std::string MessageBytes(const std::string& name, apache::thrift::protocol::TMessageType type,
                         int32_t seqid, const BodyWriter& body = WriteEmptyStruct,
                         bool versioned = true);

// An exception message as a server answers it.
struct ExceptionAnswer {
  bool versioned = false;
  std::string name;
  apache::thrift::protocol::TMessageType type = apache::thrift::protocol::T_CALL;
  int32_t seqid = 0;
  std::string message;
  int exception_type = -1;
};

// Parses `bytes` as one exception message; nothing when they are not one.
std::optional<ExceptionAnswer> ParseExceptionAnswer(const std::string& bytes);

}  // namespace strandway::testing
