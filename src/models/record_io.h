#pragma once

#include <thrift/protocol/TProtocolDecorator.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ViewService.h"
#include "base/status.h"
#include "strandway_types.h"

// Reading and writing records with the generated code. A failure becomes an
// error value whose text is the protocol's error with the step that failed in
// front of it, such as "MediaChunk error reading struct: error reading field 3:
// ...": every nested record on the way adds "<type> error reading struct: "
// ("... writing ..." on write), the outermost record adds nothing.
namespace strandway {

// A protocol that passes every call on to `inner` and keeps track of the step
// and the nested records the generated code is in, so that an exception the
// generated read() or write() throws can be turned into the text of the step
// that failed. One instance serves one record (or one message) at a time on
// one thread.
class RecordTracingProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  // `type_name` is the in-memory name of the outermost record, such as
  // "MediaItem" or "ConfigServiceUpdateConfigArgs".
  RecordTracingProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> inner,
                        std::string type_name);
  // The same over a protocol the caller keeps alive while this one is used.
  RecordTracingProtocol(apache::thrift::protocol::TProtocol& inner, std::string type_name);

  // The text for `thrown`, an exception that left the generated code: its
  // what() with the prefixes of the first step that failed through this
  // protocol in front, or its what() alone when no traced step failed.
  std::string ErrorText(const std::exception& thrown) const;

 private:
  enum class Step {
    kStructBegin,
    kStructEnd,
    kFieldBegin,
    kFieldEnd,
    kFieldStop,
    kValue,
    kListBegin,
    kListEnd,
    kMapBegin,
    kMapEnd,
    kSetBegin,
    kSetEnd,
    kSkip,
  };
  // One record being read or written.
  struct Frame {
    explicit Frame(std::string type_name) : type(std::move(type_name)) {}
    std::string type;
    int16_t field_id = 0;    // the field in progress
    std::string field_name;  // known on write only
    int containers = 0;      // lists, maps and sets open inside that field
  };

  // Runs one call on the inner protocol; when it throws, remembers the text of
  // `step` (the first failure only) and lets the exception go on.
  template <class Call>
  uint32_t Traced(bool writing, Step step, Call&& call);
  std::string Prefix(bool writing, Step step) const;
  // The record in progress (the outermost one when none has begun).
  Frame& Current();

  uint32_t readStructBegin_virt(std::string& name) override;
  uint32_t readStructEnd_virt() override;
  uint32_t readFieldBegin_virt(std::string& name, apache::thrift::protocol::TType& type,
                               int16_t& id) override;
  uint32_t readFieldEnd_virt() override;
  uint32_t readMapBegin_virt(apache::thrift::protocol::TType& key_type,
                             apache::thrift::protocol::TType& value_type, uint32_t& size) override;
  uint32_t readMapEnd_virt() override;
  uint32_t readListBegin_virt(apache::thrift::protocol::TType& type, uint32_t& size) override;
  uint32_t readListEnd_virt() override;
  uint32_t readSetBegin_virt(apache::thrift::protocol::TType& type, uint32_t& size) override;
  uint32_t readSetEnd_virt() override;
  uint32_t readBool_virt(bool& value) override;
  uint32_t readBool_virt(std::vector<bool>::reference value) override;
  uint32_t readByte_virt(int8_t& value) override;
  uint32_t readI16_virt(int16_t& value) override;
  uint32_t readI32_virt(int32_t& value) override;
  uint32_t readI64_virt(int64_t& value) override;
  uint32_t readDouble_virt(double& value) override;
  uint32_t readString_virt(std::string& value) override;
  uint32_t readBinary_virt(std::string& value) override;
  uint32_t skip_virt(apache::thrift::protocol::TType type) override;

  uint32_t writeStructBegin_virt(const char* name) override;
  uint32_t writeStructEnd_virt() override;
  uint32_t writeFieldBegin_virt(const char* name, apache::thrift::protocol::TType type,
                                int16_t id) override;
  uint32_t writeFieldEnd_virt() override;
  uint32_t writeFieldStop_virt() override;
  uint32_t writeMapBegin_virt(apache::thrift::protocol::TType key_type,
                              apache::thrift::protocol::TType value_type, uint32_t size) override;
  uint32_t writeMapEnd_virt() override;
  uint32_t writeListBegin_virt(apache::thrift::protocol::TType type, uint32_t size) override;
  uint32_t writeListEnd_virt() override;
  uint32_t writeSetBegin_virt(apache::thrift::protocol::TType type, uint32_t size) override;
  uint32_t writeSetEnd_virt() override;
  uint32_t writeBool_virt(bool value) override;
  uint32_t writeByte_virt(int8_t value) override;
  uint32_t writeI16_virt(int16_t value) override;
  uint32_t writeI32_virt(int32_t value) override;
  uint32_t writeI64_virt(int64_t value) override;
  uint32_t writeDouble_virt(double value) override;
  uint32_t writeString_virt(const std::string& value) override;
  uint32_t writeBinary_virt(const std::string& value) override;

  std::shared_ptr<apache::thrift::protocol::TProtocol> inner_;
  std::string type_name_;
  std::vector<Frame> frames_;
  std::optional<std::string> failed_step_;
};

// The in-memory names of the records.
inline std::string_view RecordName(const rpc::Configuration&) { return "Configuration"; }
inline std::string_view RecordName(const rpc::DownloadSettings&) { return "DownloadSettings"; }
inline std::string_view RecordName(const rpc::MediaMeta&) { return "MediaMeta"; }
inline std::string_view RecordName(const rpc::MediaChunk&) { return "MediaChunk"; }
inline std::string_view RecordName(const rpc::MediaItem&) { return "MediaItem"; }
inline std::string_view RecordName(const rpc::MediaList&) { return "MediaList"; }

// Items and lists are only ever written with both meta and settings present:
// their __isset flags are raised (the generated __set_meta() and the like
// leave them as they are). These fail with "MediaItem error writing struct:
// settings (11) is absent" and the like; a list or argument record fails with
// the error of its first such element.
Status CheckPresence(const rpc::MediaItem& item);
Status CheckPresence(const rpc::MediaList& list);
Status CheckPresence(const std::vector<rpc::MediaItem>& items);
Status CheckPresence(const std::vector<rpc::MediaList>& lists);
Status CheckPresence(const rpc::ViewService_media_item_info_args& args);
Status CheckPresence(const rpc::ViewService_media_list_info_args& args);

// Reads `*record` (a record or an argument record, named `type_name`) from
// `in`. On error `*record` holds whatever was read before the failure.
template <class T>
Status ReadRecord(apache::thrift::protocol::TProtocol& in, T* record, std::string_view type_name) {
  RecordTracingProtocol traced(in, std::string(type_name));
  try {
    record->read(&traced);
  } catch (const std::exception& e) {
    return Status::Error(traced.ErrorText(e));
  }
  return Status();
}

// Writes `record` to `out`. A record that CheckPresence refuses is not
// written at all; any other failure may leave part of it written.
template <class T>
Status WriteRecord(apache::thrift::protocol::TProtocol& out, const T& record,
                   std::string_view type_name) {
  if constexpr (requires { CheckPresence(record); }) {
    if (Status present = CheckPresence(record); !present.ok()) return present;
  }
  RecordTracingProtocol traced(out, std::string(type_name));
  try {
    record.write(&traced);
  } catch (const std::exception& e) {
    return Status::Error(traced.ErrorText(e));
  }
  return Status();
}

// The same for the six records, under their own names.
template <class T>
Status ReadRecord(apache::thrift::protocol::TProtocol& in, T* record) {
  return ReadRecord(in, record, RecordName(*record));
}
template <class T>
Status WriteRecord(apache::thrift::protocol::TProtocol& out, const T& record) {
  return WriteRecord(out, record, RecordName(record));
}

}  // namespace strandway
