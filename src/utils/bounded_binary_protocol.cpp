#include "utils/bounded_binary_protocol.h"

#include <thrift/protocol/TProtocolException.h>

#include <algorithm>

namespace strandway {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;

BoundedBinaryProtocol::BoundedBinaryProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport)
    : TVirtualProtocol(std::move(transport)) {
  setStringSizeLimit(kRpcStringLimit);
  setContainerSizeLimit(kRpcContainerLimit);
  setStrict(/*strict_read=*/false, /*strict_write=*/true);
}

uint32_t BoundedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& type,
                                                 int32_t& seqid) {
  // The runtime reads the name under the string limit: lower it for the
  // name alone. The name is read through the runtime's own string reading,
  // which checks the limit before it allocates.
  struct Restore {
    BoundedBinaryProtocol& protocol;
    ~Restore() { protocol.setStringSizeLimit(kRpcStringLimit); }
  } restore{*this};
  setStringSizeLimit(kRpcNameLimit);
  return TBinaryProtocolT::readMessageBegin(name, type, seqid);
}

uint32_t BoundedBinaryProtocol::readString(std::string& text) {
  int32_t size = 0;
  uint32_t read = readI32(size);
  if (size <= kReadPiece) return read + readStringBody(text, size);
  if (size > string_limit_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
  text.clear();
  int32_t left = size;
  while (left > 0) {
    const int32_t piece = std::min(left, kReadPiece);
    const size_t at = text.size();
    // std::string grows its room geometrically: pieces cost a few copies in
    // all, and room is only ever twice what has arrived.
    text.resize(at + static_cast<size_t>(piece));
    trans_->readAll(reinterpret_cast<uint8_t*>(&text[at]), static_cast<uint32_t>(piece));
    left -= piece;
  }
  return read + static_cast<uint32_t>(size);
}

}  // namespace strandway
