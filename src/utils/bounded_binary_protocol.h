#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TTransport.h>

#include <cstdint>
#include <memory>
#include <string>

namespace strandway {

// Limits that keep a hostile length field from making the engine allocate
// more than it can afford; a violation closes that connection.
// A message name is "<service>:<method>": a few dozen bytes.
inline constexpr int32_t kRpcNameLimit = 256;
// A string inside a call; 4 MiB still holds a resolver description of
// thousands of entries.
inline constexpr int32_t kRpcStringLimit = 4 * 1024 * 1024;
inline constexpr int32_t kRpcContainerLimit = 100000;

// The binary protocol (strict reading off, strict writing on, the limits
// above) as the RPC port reads it:
// - a message name longer than kRpcNameLimit fails before anything is
//   allocated for it;
// - a long string is allocated piece by piece as its bytes arrive, so that a
//   peer that announces a long string and sends nothing costs the engine no
//   more than it has sent. The runtime's protocol fills a string's whole
//   announced length before reading it.
// Byte-identical on the wire to TBinaryProtocol; one per connection, like it.
class BoundedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<
          BoundedBinaryProtocol,
          apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
 public:
  // Strings up to this length are read at once; longer ones in pieces of it.
  static constexpr int32_t kReadPiece = 64 * 1024;

  explicit BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport);

  uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& type,
                            int32_t& seqid);
  uint32_t readString(std::string& text);
  uint32_t readBinary(std::string& bytes) { return readString(bytes); }
};

// Makes a BoundedBinaryProtocol for each connection.
class BoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override {
    return std::make_shared<BoundedBinaryProtocol>(std::move(transport));
  }
};

}  // namespace strandway
