/*
 * Turns the contract's enumerations into names and back, and writes its records as text for the
 * log. Both directions of an enumeration scan one table, so a name taken from it parses back to
 * its value. Records go through overloads of Append that share one output string: TextOf starts
 * it, RecordText adds names, parentheses and separators, and a field's type picks the overload,
 * which for a nested record opens another RecordText on the same string.
 */
#include "models/rpc_text.h"

#include <array>
#include <cstdio>
#include <utility>

namespace strandway::rpc {
namespace {

// The size must equal the number of rows: with a larger one the spare pairs would hold empty
// names, and ValueOf would accept empty text as a status.
constexpr std::array<std::pair<DownloaderStatus::type, std::string_view>, 7> kStatusNames = {{
    {DownloaderStatus::STOP, "STOP"},
    {DownloaderStatus::PENDING, "PENDING"},
    {DownloaderStatus::PAUSE, "PAUSE"},
    {DownloaderStatus::DOWNLOADING, "DOWNLOADING"},
    {DownloaderStatus::FINISHED, "FINISHED"},
    {DownloaderStatus::CONVERTED, "CONVERTED"},
    {DownloaderStatus::ERRORS, "ERRORS"},
}};

constexpr std::array<std::pair<MediaOperationType::type, std::string_view>, 3> kOperationNames = {{
    {MediaOperationType::OPEN, "OPEN"},
    {MediaOperationType::PLAY, "PLAY"},
    {MediaOperationType::REMOVE, "REMOVE"},
}};

template <class Enum, size_t N>
std::string NameOf(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [known, name] : names) {
    if (known == value) return std::string(name);
  }
  // Reached by a number that no row lists, such as one cast from a stored record. ValueOf refuses
  // this placeholder, as no table holds it.
  return "<UNSET>";
}

template <class Enum, size_t N>
Result<Enum> ValueOf(const std::array<std::pair<Enum, std::string_view>, N>& names,
                     std::string_view text, const char* error) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return Status::Error(error);
}

template <class Enum>
Status Unmarshal(Result<Enum> parsed, Enum* target) {
  if (!parsed.ok()) return parsed.status();
  *target = parsed.value();
  return Status();
}

// The text of each field as apache::thrift::to_string gives it.
void Append(std::string& out, const std::string& text) { out += text; }
// Text must arrive as std::string: a char pointer would land here and print 1, because its
// conversion to bool ranks above building a string.
void Append(std::string& out, bool value) { out += value ? '1' : '0'; }
void Append(std::string& out, int32_t value) { out += std::to_string(value); }
void Append(std::string& out, int64_t value) { out += std::to_string(value); }
void Append(std::string& out, double value) {
  // An ostream's default notation at the 17 digits a double needs.
  char text[32];
  // A sign, 17 digits, a point and an exponent such as e-308 take 24 characters, so 32 leave room
  // for the terminator. 0.1 prints as 0.10000000000000001, 2.5 as 2.5.
  std::snprintf(text, sizeof text, "%.17g", value);
  out += text;
}
void Append(std::string& out, DownloaderStatus::type status) { out += to_string(status); }
void Append(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  // The map iterates in key order, so equal maps give equal text. Nothing is quoted or escaped: a
  // single entry a with the value "b, c: d" prints as {a: b, c: d}, just as two entries would.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it != map.begin()) out += ", ";
    out += it->first;
    out += ": ";
    out += it->second;
  }
  out += '}';
}
// The list overload and RecordText::Field find an Append only if it is declared above them, since
// argument-dependent lookup does not reach into the unnamed namespace. A record used as a field or
// list element therefore needs its declaration here.
void Append(std::string& out, const DownloadSettings& record);
void Append(std::string& out, const MediaMeta& record);
void Append(std::string& out, const MediaChunk& record);
template <class T>
void Append(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    Append(out, list[i]);
  }
  out += ']';
}

// "Name(first=..., second=...)" from the record's name and its fields in
// order, each a name and a value.
class RecordText {
 public:
  RecordText(std::string& out, const char* name) : out_(out) {
    out_ += name;
    out_ += '(';
  }
  // The temporary in each Append dies at the end of its statement, after the last Field call, so a
  // nested record is closed before the outer one goes on.
  ~RecordText() { out_ += ')'; }
  // A copy's destructor would add a second closing parenthesis.
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  template <class T>
  RecordText& Field(const char* name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += '=';
    Append(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The fields are listed by hand: one added to the contract's record still compiles without a line
// here, but stays out of the text.
void Append(std::string& out, const Configuration& record) {
  RecordText(out, "Configuration")
      .Field("movie_path", record.movie_path)
      .Field("max_downloads", record.max_downloads)
      .Field("output_format", record.output_format)
      .Field("max_height", record.max_height);
}

void Append(std::string& out, const DownloadSettings& record) {
  RecordText(out, "DownloadSettings")
      .Field("output_type", record.output_type)
      .Field("output_format", record.output_format)
      .Field("max_height", record.max_height);
}

void Append(std::string& out, const MediaMeta& record) {
  RecordText(out, "MediaMeta")
      .Field("uuid", record.uuid)
      .Field("parent", record.parent)
      .Field("is_list", record.is_list)
      .Field("time", record.time)
      .Field("title", record.title)
      .Field("page", record.page)
      .Field("path", record.path)
      .Field("thumb_path", record.thumb_path)
      .Field("extend_info", record.extend_info)
      .Field("http_headers", record.http_headers);
}

void Append(std::string& out, const MediaChunk& record) {
  RecordText(out, "MediaChunk")
      .Field("url", record.url)
      .Field("path", record.path)
      .Field("length", record.length)
      .Field("duration", record.duration)
      .Field("extend_info", record.extend_info);
}

// An item with two chunks reads "chunks=[MediaChunk(...), MediaChunk(...)]", one without any
// "chunks=[]".
void Append(std::string& out, const MediaItem& record) {
  RecordText(out, "MediaItem")
      .Field("meta", record.meta)
      .Field("manifest", record.manifest)
      .Field("extension", record.extension)
      .Field("thumbnail", record.thumbnail)
      .Field("protocol", record.protocol)
      .Field("is_live", record.is_live)
      .Field("length", record.length)
      .Field("duration", record.duration)
      .Field("status", record.status)
      .Field("chunks", record.chunks)
      .Field("settings", record.settings);
}

void Append(std::string& out, const MediaList& record) {
  RecordText(out, "MediaList")
      .Field("meta", record.meta)
      .Field("items", record.items)
      .Field("status", record.status)
      .Field("settings", record.settings);
}

// Must stay below the record overloads: Configuration, MediaItem and MediaList have no earlier
// declaration for its lookup to find.
template <class Record>
std::string TextOf(const Record& record) {
  std::string out;
  Append(out, record);
  return out;
}

}  // namespace

std::string ToLogText(const Configuration& record) { return TextOf(record); }
std::string ToLogText(const DownloadSettings& record) { return TextOf(record); }
std::string ToLogText(const MediaMeta& record) { return TextOf(record); }
std::string ToLogText(const MediaChunk& record) { return TextOf(record); }
std::string ToLogText(const MediaItem& record) { return TextOf(record); }
std::string ToLogText(const MediaList& record) { return TextOf(record); }

std::string String(DownloaderStatus::type status) { return NameOf(kStatusNames, status); }
std::string String(MediaOperationType::type op) { return NameOf(kOperationNames, op); }

// "PAUSE" gives PAUSE, while "pause" matches no row and ends in the error.
Result<DownloaderStatus::type> DownloaderStatusFromString(std::string_view text) {
  return ValueOf(kStatusNames, text, "not a valid DownloaderStatus string");
}
Result<MediaOperationType::type> MediaOperationTypeFromString(std::string_view text) {
  return ValueOf(kOperationNames, text, "not a valid MediaOperationType string");
}

Status UnmarshalText(std::string_view text, DownloaderStatus::type* target) {
  return Unmarshal(DownloaderStatusFromString(text), target);
}
Status UnmarshalText(std::string_view text, MediaOperationType::type* target) {
  return Unmarshal(MediaOperationTypeFromString(text), target);
}

}  // namespace strandway::rpc
