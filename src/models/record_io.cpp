/*
 * Forwards the calls of the generated code to another protocol while tracking where in the record
 * that code is, and checks records for required parts before they are written. Struct begins push
 * a frame and struct ends pop it, field headers set the field of the top frame, and list, map and
 * set calls count the containers open in it. Each forwarded call runs through Traced, which on the
 * first exception has Prefix turn these frames into text and then rethrows. ErrorText later joins
 * that text with the message of the exception.
 */
#include "models/record_io.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace strandway {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;

namespace {

// The fields that hold records, for every record that has such fields. For a
// list of records the entry names the type of its elements. On read the
// protocol gives no record names, so a nested record's type comes from here.
struct NestedField {
  std::string_view record;
  int16_t field;
  std::string_view nested;
};

// The table affects only the wording of read errors, never the data read. A field that holds
// records needs an entry here under the same record name and id the generated code uses; without
// one its records are called "UnknownRecord". The array size has to grow with the entries.
constexpr std::array<NestedField, 10> kNestedFields = {{
    {"MediaItem", 1, "MediaMeta"},
    {"MediaItem", 10, "MediaChunk"},
    {"MediaItem", 11, "DownloadSettings"},
    {"MediaList", 1, "MediaMeta"},
    {"MediaList", 4, "DownloadSettings"},
    {"DatabaseServiceUpdateMediaDownloadSettingsArgs", 2, "DownloadSettings"},
    {"ConfigServiceUpdateConfigArgs", 1, "Configuration"},
    {"ViewServiceMediaListInfoArgs", 1, "MediaList"},
    {"ViewServiceMediaItemInfoArgs", 1, "MediaItem"},
    {"ViewServiceMediaConfigInfoArgs", 1, "Configuration"},
}};

// Nothing inside an "UnknownRecord" can be looked up either, so records nested deeper get the same
// name.
std::string_view NestedType(std::string_view record, int16_t field) {
  for (const NestedField& entry : kNestedFields) {
    if (entry.record == record && entry.field == field) return entry.nested;
  }
  return "UnknownRecord";
}

// Absent("MediaList", "settings", 4) gives "MediaList error writing struct: settings (4) is
// absent", in the same style as the nested prefixes of RecordTracingProtocol.
Status Absent(std::string_view type, std::string_view field, int id) {
  return Status::Error(fmt::format("{} error writing struct: {} ({}) is absent", type, field, id));
}

// Checks in order and stops at the first refusal, without saying which element it was. An empty
// vector passes.
template <class Record>
Status CheckEach(const std::vector<Record>& records) {
  for (const Record& record : records) {
    if (Status present = CheckPresence(record); !present.ok()) return present;
  }
  return Status();
}

}  // namespace

// The base class is initialized before the members, so it has to get a copy of `inner`; the
// pointer may be moved only afterwards, into inner_.
RecordTracingProtocol::RecordTracingProtocol(std::shared_ptr<TProtocol> inner,
                                             std::string type_name)
    : TProtocolDecorator(inner), inner_(std::move(inner)), type_name_(std::move(type_name)) {}

// The aliasing constructor makes a pointer that owns nothing.
RecordTracingProtocol::RecordTracingProtocol(TProtocol& inner, std::string type_name)
    : RecordTracingProtocol(std::shared_ptr<TProtocol>(std::shared_ptr<void>(), &inner),
                            std::move(type_name)) {}

std::string RecordTracingProtocol::ErrorText(const std::exception& thrown) const {
  return failed_step_.value_or("") + thrown.what();
}

// The text has to be built here, while frames_ still describes the failing call. Callers therefore
// push a frame before a begin call and pop it only after the end call has succeeded. An exception
// neither unwinds frames_ nor clears failed_step_, so an instance that has failed keeps its first
// text; ReadRecord and WriteRecord make a new one for each record.
template <class Call>
uint32_t RecordTracingProtocol::Traced(bool writing, Step step, Call&& call) {
  try {
    return call();
  } catch (...) {
    if (!failed_step_) failed_step_ = Prefix(writing, step);
    throw;
  }
}

// Builds the text from the inside out: first the step in the innermost record, then the names of
// the records around it. If field 3 of a chunk inside field 10 of a MediaItem cannot be read, the
// frames are MediaItem and MediaChunk; the step gives "error reading field 3: " and the loop at
// the end puts "MediaChunk error reading struct: " in front.
std::string RecordTracingProtocol::Prefix(bool writing, Step step) const {
  // A failure may come before any struct has begun. This method is const and cannot add a frame as
  // Current() does, so it works on a temporary one.
  const Frame frame = frames_.empty() ? Frame(type_name_) : frames_.back();
  const std::string& type = frame.type;
  // Elements of a container have no field id of their own and are reported as 0, without a name on
  // write: a failing string in a list of a MediaList gives "MediaList. (0) field write error: ".
  const int id = frame.containers > 0 ? 0 : frame.field_id;
  std::string text;
  if (writing) {
    switch (step) {
      case Step::kStructBegin:
        text = type + " write struct begin error: ";
        break;
      case Step::kStructEnd:
        text = "write struct stop error: ";
        break;
      case Step::kFieldBegin:
        text = fmt::format("{} write field begin error {}:{}: ", type, frame.field_id,
                           frame.field_name);
        break;
      case Step::kFieldEnd:
        text =
            fmt::format("{} write field end error {}:{}: ", type, frame.field_id, frame.field_name);
        break;
      case Step::kFieldStop:
        text = "write field stop error: ";
        break;
      case Step::kValue:
        text = fmt::format("{}.{} ({}) field write error: ", type,
                           frame.containers > 0 ? "" : frame.field_name, id);
        break;
      case Step::kListBegin:
        text = "error writing list begin: ";
        break;
      case Step::kListEnd:
        text = "error writing list end: ";
        break;
      case Step::kMapBegin:
        text = "error writing map begin: ";
        break;
      case Step::kMapEnd:
        text = "error writing map end: ";
        break;
      case Step::kSetBegin:
        text = "error writing set begin: ";
        break;
      case Step::kSetEnd:
        text = "error writing set end: ";
        break;
      case Step::kSkip:
        break;
    }
  } else {
    switch (step) {
      case Step::kStructBegin:
        text = type + " read error: ";
        break;
      case Step::kStructEnd:
        text = type + " read struct end error: ";
        break;
      // A field header that cannot be read has no id yet.
      case Step::kFieldBegin:
        text = type + " field 0 read error: ";
        break;
      case Step::kValue:
        text = fmt::format("error reading field {}: ", id);
        break;
      case Step::kListBegin:
        text = "error reading list begin: ";
        break;
      case Step::kListEnd:
        text = "error reading list end: ";
        break;
      case Step::kMapBegin:
        text = "error reading map begin: ";
        break;
      case Step::kMapEnd:
        text = "error reading map end: ";
        break;
      case Step::kSetBegin:
        text = "error reading set begin: ";
        break;
      case Step::kSetEnd:
        text = "error reading set end: ";
        break;
      // Field ends and skipped fields pass their errors on unchanged.
      case Step::kFieldEnd:
      case Step::kFieldStop:
      case Step::kSkip:
        break;
    }
  }
  // Every nested record adds its own name; the outermost one adds nothing.
  const char* nesting = writing ? " error writing struct: " : " error reading struct: ";
  // Runs from the last frame down to index 1, so the name of frame 1 ends up leftmost and frame 0
  // is left out. With no frames, 0 > 1 is false at once and the wrapped index is not used.
  for (size_t i = frames_.size(); i-- > 1;) text = frames_[i].type + nesting + text;
  return text;
}

RecordTracingProtocol::Frame& RecordTracingProtocol::Current() {
  if (frames_.empty()) frames_.emplace_back(type_name_);
  return frames_.back();
}

// The new frame's type follows from the field the enclosing record is in: field 10 of "MediaItem"
// makes it "MediaChunk". It is pushed before the call so that a failing begin is already reported
// under the nested record.
uint32_t RecordTracingProtocol::readStructBegin_virt(std::string& name) {
  frames_.emplace_back(frames_.empty()
                           ? type_name_
                           : std::string(NestedType(frames_.back().type, frames_.back().field_id)));
  return Traced(false, Step::kStructBegin, [&] { return inner_->readStructBegin(name); });
}

uint32_t RecordTracingProtocol::readStructEnd_virt() {
  uint32_t size = Traced(false, Step::kStructEnd, [&] { return inner_->readStructEnd(); });
  // The enclosing frame is on top again with its field id and container count untouched, so the
  // next record of the same list gets the right type.
  if (!frames_.empty()) frames_.pop_back();
  return size;
}

uint32_t RecordTracingProtocol::readFieldBegin_virt(std::string& name, TType& type, int16_t& id) {
  uint32_t size =
      Traced(false, Step::kFieldBegin, [&] { return inner_->readFieldBegin(name, type, id); });
  // The id is known only once the header has been read. The value calls that follow report it, and
  // readStructBegin_virt looks up nested types with it.
  Current().field_id = id;
  return size;
}

uint32_t RecordTracingProtocol::readFieldEnd_virt() {
  return Traced(false, Step::kFieldEnd, [&] { return inner_->readFieldEnd(); });
}

uint32_t RecordTracingProtocol::readMapBegin_virt(TType& key_type, TType& value_type,
                                                  uint32_t& size) {
  uint32_t read = Traced(false, Step::kMapBegin,
                         [&] { return inner_->readMapBegin(key_type, value_type, size); });
  // Counted only after the header was read; from here until the matching end, values are reported
  // as elements with id 0. A count rather than a flag is needed because containers can hold
  // containers.
  ++Current().containers;
  return read;
}

uint32_t RecordTracingProtocol::readMapEnd_virt() {
  uint32_t read = Traced(false, Step::kMapEnd, [&] { return inner_->readMapEnd(); });
  --Current().containers;
  return read;
}

uint32_t RecordTracingProtocol::readListBegin_virt(TType& type, uint32_t& size) {
  uint32_t read =
      Traced(false, Step::kListBegin, [&] { return inner_->readListBegin(type, size); });
  ++Current().containers;
  return read;
}

uint32_t RecordTracingProtocol::readListEnd_virt() {
  uint32_t read = Traced(false, Step::kListEnd, [&] { return inner_->readListEnd(); });
  --Current().containers;
  return read;
}

uint32_t RecordTracingProtocol::readSetBegin_virt(TType& type, uint32_t& size) {
  uint32_t read = Traced(false, Step::kSetBegin, [&] { return inner_->readSetBegin(type, size); });
  ++Current().containers;
  return read;
}

uint32_t RecordTracingProtocol::readSetEnd_virt() {
  uint32_t read = Traced(false, Step::kSetEnd, [&] { return inner_->readSetEnd(); });
  --Current().containers;
  return read;
}

uint32_t RecordTracingProtocol::readBool_virt(bool& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readBool(value); });
}

// The elements of a std::vector<bool> are proxies that cannot bind to bool&, so lists of bools are
// read through this overload.
uint32_t RecordTracingProtocol::readBool_virt(std::vector<bool>::reference value) {
  return Traced(false, Step::kValue, [&] { return inner_->readBool(value); });
}

uint32_t RecordTracingProtocol::readByte_virt(int8_t& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readByte(value); });
}

uint32_t RecordTracingProtocol::readI16_virt(int16_t& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readI16(value); });
}

uint32_t RecordTracingProtocol::readI32_virt(int32_t& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readI32(value); });
}

uint32_t RecordTracingProtocol::readI64_virt(int64_t& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readI64(value); });
}

uint32_t RecordTracingProtocol::readDouble_virt(double& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readDouble(value); });
}

uint32_t RecordTracingProtocol::readString_virt(std::string& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readString(value); });
}

uint32_t RecordTracingProtocol::readBinary_virt(std::string& value) {
  return Traced(false, Step::kValue, [&] { return inner_->readBinary(value); });
}

// Skipped values are read by the inner protocol alone, outside the traced
// records.
uint32_t RecordTracingProtocol::skip_virt(TType type) {
  // The step adds no text, but a skip that fails in a nested record still gets that record's name
  // in front.
  return Traced(false, Step::kSkip, [&] { return inner_->skip(type); });
}

uint32_t RecordTracingProtocol::writeStructBegin_virt(const char* name) {
  // On write the generated code passes the record's name, so no table is needed. The outermost
  // record keeps type_name_, since the generated name of an argument record can be spelled
  // differently.
  frames_.emplace_back(frames_.empty() ? type_name_ : std::string(name));
  return Traced(true, Step::kStructBegin, [&] { return inner_->writeStructBegin(name); });
}

uint32_t RecordTracingProtocol::writeStructEnd_virt() {
  uint32_t size = Traced(true, Step::kStructEnd, [&] { return inner_->writeStructEnd(); });
  if (!frames_.empty()) frames_.pop_back();
  return size;
}

uint32_t RecordTracingProtocol::writeFieldBegin_virt(const char* name, TType type, int16_t id) {
  Frame& frame = Current();
  // Unlike on read, id and name are known beforehand and are set first, so that a failing header
  // names its own field: "MediaItem write field begin error 1:meta: ".
  frame.field_id = id;
  frame.field_name = name;
  return Traced(true, Step::kFieldBegin, [&] { return inner_->writeFieldBegin(name, type, id); });
}

uint32_t RecordTracingProtocol::writeFieldEnd_virt() {
  return Traced(true, Step::kFieldEnd, [&] { return inner_->writeFieldEnd(); });
}

uint32_t RecordTracingProtocol::writeFieldStop_virt() {
  return Traced(true, Step::kFieldStop, [&] { return inner_->writeFieldStop(); });
}

uint32_t RecordTracingProtocol::writeMapBegin_virt(TType key_type, TType value_type,
                                                   uint32_t size) {
  uint32_t written = Traced(true, Step::kMapBegin,
                            [&] { return inner_->writeMapBegin(key_type, value_type, size); });
  ++Current().containers;
  return written;
}

uint32_t RecordTracingProtocol::writeMapEnd_virt() {
  uint32_t written = Traced(true, Step::kMapEnd, [&] { return inner_->writeMapEnd(); });
  // Lowered only after the end call; each begin must be paired with one end, or later values of
  // this record would be reported with the wrong id.
  --Current().containers;
  return written;
}

uint32_t RecordTracingProtocol::writeListBegin_virt(TType type, uint32_t size) {
  uint32_t written =
      Traced(true, Step::kListBegin, [&] { return inner_->writeListBegin(type, size); });
  ++Current().containers;
  return written;
}

uint32_t RecordTracingProtocol::writeListEnd_virt() {
  uint32_t written = Traced(true, Step::kListEnd, [&] { return inner_->writeListEnd(); });
  --Current().containers;
  return written;
}

uint32_t RecordTracingProtocol::writeSetBegin_virt(TType type, uint32_t size) {
  uint32_t written =
      Traced(true, Step::kSetBegin, [&] { return inner_->writeSetBegin(type, size); });
  ++Current().containers;
  return written;
}

uint32_t RecordTracingProtocol::writeSetEnd_virt() {
  uint32_t written = Traced(true, Step::kSetEnd, [&] { return inner_->writeSetEnd(); });
  --Current().containers;
  return written;
}

uint32_t RecordTracingProtocol::writeBool_virt(bool value) {
  // Outside a container the error names the field set by the last writeFieldBegin_virt, as in
  // "<type>.<name> (<id>) field write error: ".
  return Traced(true, Step::kValue, [&] { return inner_->writeBool(value); });
}

uint32_t RecordTracingProtocol::writeByte_virt(int8_t value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeByte(value); });
}

uint32_t RecordTracingProtocol::writeI16_virt(int16_t value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeI16(value); });
}

uint32_t RecordTracingProtocol::writeI32_virt(int32_t value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeI32(value); });
}

uint32_t RecordTracingProtocol::writeI64_virt(int64_t value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeI64(value); });
}

uint32_t RecordTracingProtocol::writeDouble_virt(double value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeDouble(value); });
}

uint32_t RecordTracingProtocol::writeString_virt(const std::string& value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeString(value); });
}

uint32_t RecordTracingProtocol::writeBinary_virt(const std::string& value) {
  return Traced(true, Step::kValue, [&] { return inner_->writeBinary(value); });
}

// Looks at the presence flags alone, not at the contents of meta or settings. When both are
// absent, meta is the one reported.
Status CheckPresence(const rpc::MediaItem& item) {
  if (!item.__isset.meta) return Absent("MediaItem", "meta", 1);
  if (!item.__isset.settings) return Absent("MediaItem", "settings", 11);
  return Status();
}

Status CheckPresence(const rpc::MediaList& list) {
  if (!list.__isset.meta) return Absent("MediaList", "meta", 1);
  if (!list.__isset.settings) return Absent("MediaList", "settings", 4);
  return Status();
}

// CheckEach picks the overload for a single item or list, so a vector follows the same rules as
// its elements.
Status CheckPresence(const std::vector<rpc::MediaItem>& items) { return CheckEach(items); }
Status CheckPresence(const std::vector<rpc::MediaList>& lists) { return CheckEach(lists); }
// The error names the MediaItem inside, not the argument record; whether `info` itself is flagged
// as set is not looked at.
Status CheckPresence(const rpc::ViewService_media_item_info_args& args) {
  return CheckPresence(args.info);
}
Status CheckPresence(const rpc::ViewService_media_list_info_args& args) {
  return CheckPresence(args.info);
}

}  // namespace strandway
