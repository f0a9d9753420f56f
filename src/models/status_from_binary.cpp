// The status of a stored record, read without making anything of the rest:
// opening the library looks at every record's status, and most records are
// at rest. msgpack's visitor sees strings in place, where reading the whole
// record copies every one of them.

#define MSGPACK_NO_BOOST
#include <algorithm>
#include <cstdint>
#include <exception>
#include <msgpack.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "models/media.h"

namespace strandway {
namespace {

// Follows a stored form's events and keeps the last value the top-level map
// gives "Status", as reading the whole record would see it: a nil reads as
// no value, any other kind than an integer as the wrong type.
class StatusVisitor : public msgpack::null_visitor {
 public:
  enum class Value { kAbsent, kInteger, kWrongType };

  bool visit_nil() { return Scalar(Value::kAbsent, 0); }
  bool visit_boolean(bool) { return Scalar(Value::kWrongType, 0); }
  bool visit_positive_integer(uint64_t value) {
    return Scalar(Value::kInteger, static_cast<int64_t>(value));
  }
  bool visit_negative_integer(int64_t value) { return Scalar(Value::kInteger, value); }
  bool visit_float32(float) { return Scalar(Value::kWrongType, 0); }
  bool visit_float64(double) { return Scalar(Value::kWrongType, 0); }
  bool visit_str(const char* text, uint32_t size) {
    if (in_top_key_) {
      at_status_ = std::string_view(text, size) == "Status";
      if (std::string_view(text, size) == "Items") names_items_ = true;
      return true;
    }
    return Scalar(Value::kWrongType, 0);
  }
  bool visit_bin(const char*, uint32_t) { return Scalar(Value::kWrongType, 0); }
  bool visit_ext(const char*, uint32_t) { return Scalar(Value::kWrongType, 0); }
  bool start_array(uint32_t) { return Open(/*is_map=*/false); }
  bool end_array() { return Close(); }
  bool start_map(uint32_t) { return Open(/*is_map=*/true); }
  bool start_map_key() {
    in_top_key_ = depth_ == 1;
    at_status_ = false;
    return true;
  }
  bool end_map_key() {
    in_top_key_ = false;
    return true;
  }
  bool end_map() { return Close(); }

  bool top_is_map() const { return top_is_map_; }
  bool names_items() const { return names_items_; }
  Value value() const { return value_; }
  int64_t status() const { return status_; }

 private:
  bool Scalar(Value kind, int64_t number) {
    // A key of another kind than text names no field.
    if (in_top_key_) return true;
    if (depth_ == 1 && at_status_) {
      value_ = kind;
      status_ = number;
    }
    at_status_ = false;
    return true;
  }
  bool Open(bool is_map) {
    if (depth_ == 0) top_is_map_ = is_map;
    if (depth_ == 1 && at_status_ && !in_top_key_) value_ = Value::kWrongType;
    at_status_ = false;
    in_top_key_ = false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool in_top_key_ = false;
  bool at_status_ = false;
  bool top_is_map_ = false;
  bool names_items_ = false;
  Value value_ = Value::kAbsent;
  int64_t status_ = 0;
};

// Follows a stored form's events and keeps the strings of the last array
// the top-level map gives "Items", in place. Whatever reading the whole
// record would refuse there (another kind than text, a nested value) is
// recorded as the wrong type; a nil reads as no members.
class ItemsVisitor : public msgpack::null_visitor {
 public:
  // `bytes`: the size of the record read, which bounds how many members its
  // list can hold (each takes a byte at least), whatever its header says.
  explicit ItemsVisitor(size_t bytes) : most_members_(bytes) {}

  bool visit_nil() { return Scalar(/*wrong=*/false); }
  bool visit_boolean(bool) { return Scalar(true); }
  bool visit_positive_integer(uint64_t) { return Scalar(true); }
  bool visit_negative_integer(int64_t) { return Scalar(true); }
  bool visit_float32(float) { return Scalar(true); }
  bool visit_float64(double) { return Scalar(true); }
  bool visit_str(const char* text, uint32_t size) {
    if (in_top_key_) {
      at_items_ = std::string_view(text, size) == "Items";
      return true;
    }
    if (depth_ == 2 && in_items_) {
      items_.emplace_back(text, size);
      return true;
    }
    return Scalar(true);
  }
  bool visit_bin(const char*, uint32_t) { return Scalar(true); }
  bool visit_ext(const char*, uint32_t) { return Scalar(true); }
  bool start_array(uint32_t size) {
    if (depth_ == 1 && at_items_ && !in_top_key_) {
      // A later "Items" replaces an earlier one, as in the whole record.
      items_.clear();
      items_.reserve(std::min<size_t>(size, most_members_));
      wrong_type_ = false;
      in_items_ = true;
      at_items_ = false;
      ++depth_;
      return true;
    }
    return Open(/*is_map=*/false);
  }
  bool end_array() { return Close(); }
  bool start_map(uint32_t) { return Open(/*is_map=*/true); }
  bool start_map_key() {
    in_top_key_ = depth_ == 1;
    at_items_ = false;
    return true;
  }
  bool end_map_key() {
    in_top_key_ = false;
    return true;
  }
  bool end_map() { return Close(); }

  bool top_is_map() const { return top_is_map_; }
  bool wrong_type() const { return wrong_type_; }
  std::vector<std::string_view>& items() { return items_; }

 private:
  bool Scalar(bool wrong) {
    if (in_top_key_) return true;
    if (depth_ == 1 && at_items_) {
      items_.clear();
      wrong_type_ = wrong;
    } else if (depth_ == 2 && in_items_) {
      wrong_type_ = true;
    }
    at_items_ = false;
    return true;
  }
  bool Open(bool is_map) {
    if (depth_ == 0) top_is_map_ = is_map;
    if (depth_ == 1 && at_items_ && !in_top_key_) {
      items_.clear();
      wrong_type_ = true;
    }
    if (depth_ == 2 && in_items_) wrong_type_ = true;
    at_items_ = false;
    in_top_key_ = false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) in_items_ = false;
    return true;
  }

  int depth_ = 0;
  bool in_top_key_ = false;
  bool at_items_ = false;
  bool in_items_ = false;
  bool top_is_map_ = false;
  bool wrong_type_ = false;
  const size_t most_members_;
  std::vector<std::string_view> items_;
};

}  // namespace

Result<rpc::DownloaderStatus::type> StatusFromBinary(std::string_view bytes, bool* names_items) {
  StatusVisitor visitor;
  std::size_t read = 0;
  bool parsed = false;
  try {
    parsed = msgpack::parse(bytes.data(), bytes.size(), read, visitor);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  if (!parsed || read != bytes.size()) return Status::Error("stored record cannot be read");
  if (!visitor.top_is_map()) return Status::Error("stored record is not a map");
  if (names_items != nullptr) *names_items = visitor.names_items();
  if (visitor.value() == StatusVisitor::Value::kAbsent)
    return Status::Error("stored record has no Status");
  if (visitor.value() == StatusVisitor::Value::kWrongType)
    return Status::Error("stored field Status has the wrong type");
  return static_cast<rpc::DownloaderStatus::type>(visitor.status());
}

Result<std::vector<std::string_view>> ItemsFromBinary(std::string_view bytes) {
  ItemsVisitor visitor(bytes.size());
  std::size_t read = 0;
  bool parsed = false;
  try {
    parsed = msgpack::parse(bytes.data(), bytes.size(), read, visitor);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  if (!parsed || read != bytes.size()) return Status::Error("stored record cannot be read");
  if (!visitor.top_is_map()) return Status::Error("stored record is not a map");
  if (visitor.wrong_type()) return Status::Error("stored field Items has the wrong type");
  return std::move(visitor.items());
}

}  // namespace strandway
