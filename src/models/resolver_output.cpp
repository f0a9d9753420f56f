#include "models/resolver_output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "models/media.h"
#include "models/media_paths.h"
#include "models/media_time.h"
#include "utils/free_path.h"
#include "utils/platform/platform.h"
#include "utils/text.h"

namespace strandway {
namespace {

using Json = nlohmann::json;

// Pages of this site have their thumbnails replaced by the site's small
// default image, which sits beside the large one under a fixed name.
constexpr std::string_view kThumbnailSiteDomain = "youtube.com";
constexpr char kDefaultThumbnailName[] = "/default.jpg";

// The protocol of an item whose description names none.
constexpr char kDefaultProtocol[] = "http";
// Items of this protocol (in any letter case) have a manifest.
constexpr std::string_view kManifestProtocol = "hls";

// The member names in error texts are quoted as JSON writes them.
std::string Quoted(const std::string& name) {
  return Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string ElementPath(const std::string& array_path, size_t index) {
  return array_path + "[" + std::to_string(index) + "]";
}

Status Missing(const std::string& path) { return Status::Error(path + " is missing"); }
Status NotA(const std::string& path, const char* type) {
  return Status::Error(path + " is not " + type);
}

// The member `name` of `object`; null when `object` is not an object or the
// member is absent or JSON null, which counts as absent.
const Json* Find(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads the string member `name` into `*out`. An absent member leaves `*out`
// as it is.
Status OptionalString(const Json& object, const std::string& name, std::string* out) {
  const Json* value = Find(object, name);
  if (value == nullptr) return Status();
  if (!value->is_string()) return NotA(Quoted(name), "a string");
  *out = value->get_ref<const std::string&>();
  return Status();
}

Status RequiredString(const Json& object, const std::string& name, std::string* out) {
  if (Find(object, name) == nullptr) return Missing(Quoted(name));
  return OptionalString(object, name, out);
}

// Metadata as every conversion starts it: created now, with both maps
// present and empty.
rpc::MediaMeta NewMeta() {
  rpc::MediaMeta meta;
  meta.time = LocalTimeNow();
  meta.__isset.extend_info = true;
  meta.__isset.http_headers = true;
  return meta;
}

rpc::MediaChunk NewChunk() {
  rpc::MediaChunk chunk;
  chunk.__isset.extend_info = true;
  return chunk;
}

// A chunk length as the resolver writes it: an optional '+' or '-' and one
// or more decimal digits, nothing else (no blanks). Any other text gives 0;
// a number beyond the 64-bit range gives the nearer limit.
int64_t ParseLength(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  const uint64_t limit = negative ? kMax + 1 : kMax;
  uint64_t magnitude = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (saturated || magnitude > (limit - digit) / 10) {
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (saturated) magnitude = limit;
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
}

// A JSON number truncated toward zero and written in decimal. Beyond the
// 64-bit range it gives the nearer limit; NaN, which parsed text never
// holds, gives 0.
std::string IntegerText(const Json& number) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (number.is_number_unsigned()) {
    const uint64_t value = number.get<uint64_t>();
    return std::to_string(value > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(value));
  }
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  const double value = std::trunc(number.get<double>());
  if (std::isnan(value)) return "0";
  // -2^63 is exact as a double; 2^63 is the first value above the range.
  if (value >= -static_cast<double>(kMin)) return std::to_string(kMax);
  if (value < static_cast<double>(kMin)) return std::to_string(kMin);
  return std::to_string(static_cast<int64_t>(value));
}

// The site's default thumbnail in place of `thumbnail` for pages of the site
// whose thumbnail address has a folder part; `thumbnail` itself otherwise.
std::string ThumbnailFor(const std::string& page, const std::string& thumbnail) {
  if (page.find(kThumbnailSiteDomain) == std::string::npos) return thumbnail;
  const size_t slash = thumbnail.rfind('/');
  if (slash == std::string::npos || slash == 0) return thumbnail;
  return thumbnail.substr(0, slash) + kDefaultThumbnailName;
}

Status AddHeaders(const Json& format, std::map<std::string, std::string>* headers) {
  const Json* value = Find(format, "http_headers");
  if (value == nullptr) return Status();
  const std::string path = Quoted("http_headers");
  if (!value->is_object()) return NotA(path, "an object");
  for (const auto& [name, header] : value->items()) {
    if (!header.is_string()) return NotA(path + "." + Quoted(name), "a string");
    (*headers)[name] = header.get_ref<const std::string&>();
  }
  return Status();
}

// The chunks of the format: one per address of "urls", else one for "url",
// else none.
Status AddChunks(const Json& format, std::vector<rpc::MediaChunk>* chunks) {
  if (const Json* urls = Find(format, "urls")) {
    const std::string path = Quoted("urls");
    if (!urls->is_array()) return NotA(path, "an array");
    chunks->reserve(urls->size());
    size_t index = 0;
    for (const Json& url : *urls) {
      if (!url.is_string()) return NotA(ElementPath(path, index), "a string");
      rpc::MediaChunk chunk = NewChunk();
      chunk.url = url.get_ref<const std::string&>();
      chunks->push_back(std::move(chunk));
      ++index;
    }
    return Status();
  }
  if (Find(format, "url") == nullptr) return Status();
  Result<rpc::MediaChunk> chunk = YouFormatToMediaChunk(format);
  if (!chunk.ok()) return chunk.status();
  chunks->push_back(std::move(chunk).value());
  return Status();
}

// Fills the item from its best format: extension, then the file's path
// (which depends on it), headers and chunks.
Status ReadBestFormat(const Json& format, rpc::MediaItem* item) {
  if (Status status = RequiredString(format, "extension", &item->extension); !status.ok()) {
    return status;
  }
  item->meta.path = GetAbsPath(*item);
  if (Status status = AddHeaders(format, &item->meta.http_headers); !status.ok()) return status;
  return AddChunks(format, &item->chunks);
}

// With "audio-format", the item is a video-only file and an audio-only one
// to be merged: the best format's one chunk, then the audio's, each with its
// role. Headers the best format does not set come from the audio format.
Status ReadAudioFormat(const Json& object, rpc::MediaItem* item) {
  const Json* audio = Find(object, "audio-format");
  if (audio == nullptr) return Status();
  const std::string path = Quoted("audio-format");
  if (!audio->is_object()) return NotA(path, "an object");
  if (item->chunks.size() != 1) {
    return Status::Error(path + " needs a " + Quoted("best-format") + " of one " + Quoted("url"));
  }
  std::map<std::string, std::string> headers;
  if (Status status = AddHeaders(*audio, &headers); !status.ok()) {
    return status.Prefixed(path + ".");
  }
  item->meta.http_headers.insert(headers.begin(), headers.end());
  Result<rpc::MediaChunk> chunk = YouFormatToMediaChunk(*audio);
  if (!chunk.ok()) return chunk.status().Prefixed(path + ".");
  item->chunks.front().extend_info[kChunkRole] = kVideoRole;
  item->chunks.push_back(std::move(chunk).value());
  item->chunks.back().extend_info[kChunkRole] = kAudioRole;
  return Status();
}

// Where a value of the description lies, as far as the conversion cares:
// each place keeps some of its members, and the values under the others
// are parsed (the text must be JSON throughout) but not kept.
enum class Place {
  kTop,         // the top-level object
  kBestFormat,  // "best-format", or "audio-format"
  kHeaders,     // its "http_headers"
  kUrls,        // its "urls"
  kFormats,     // "formats"
  kFormat,      // an object in "formats"
  kEntries,     // "entries"
  kEntry,       // an element of "entries"
  kBare,        // a member read for its text, or its kind only: a text or
                // number is kept, an object or array kept empty
  kDropped,     // not kept
};

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The members of a format that YouFormatToMediaChunk and fixBySettings read
// (the latter with the facts a form is chosen by).
bool IsFormatMember(std::string_view name) {
  return IsOneOf(name, {"extension", "url", "length", "protocol", "app", "playpath", "port",
                        "vcodec", "acodec", "height", "tbr", "manifest_url", "has_drm"});
}

Place MemberPlace(Place object, std::string_view name) {
  switch (object) {
    case Place::kTop:
      if (name == "best-format" || name == "audio-format") return Place::kBestFormat;
      if (name == "formats") return Place::kFormats;
      if (name == "entries") return Place::kEntries;
      return IsOneOf(name, {"uuid", "title", "page", "error", "protocol", "thumbnail", "url",
                            kTitleFromMember})
                 ? Place::kBare
                 : Place::kDropped;
    case Place::kBestFormat:
      if (name == "http_headers") return Place::kHeaders;
      if (name == "urls") return Place::kUrls;
      return IsFormatMember(name) ? Place::kBare : Place::kDropped;
    case Place::kFormat:
      return IsFormatMember(name) ? Place::kBare : Place::kDropped;
    case Place::kEntry:
      return name == "page" || name == "title" ? Place::kBare : Place::kDropped;
    case Place::kHeaders:
      return Place::kBare;
    default:
      return Place::kDropped;
  }
}

Place ElementPlace(Place array) {
  switch (array) {
    case Place::kFormats:
      return Place::kFormat;
    case Place::kEntries:
      return Place::kEntry;
    case Place::kUrls:
      return Place::kBare;
    default:
      return Place::kDropped;
  }
}

// The conversion stops at the first element of "urls" that is not a text,
// and at the first of "entries" that is not an object: what follows is
// never read.
bool EndsTheReading(Place array, const Json& element) {
  return (array == Place::kUrls && !element.is_string()) ||
         (array == Place::kEntries && !element.is_object());
}

// Builds the description as the conversion reads it straight from the
// parser's events, without the document of the whole text in between: a
// page with thousands of formats would cost many times the text's size in
// memory. Takes the parser's text for text that does not parse.
class DescriptionBuilder : public Json::json_sax_t {
 public:
  bool null() override { return Scalar(nullptr); }
  bool boolean(bool value) override { return Scalar(value); }
  bool number_integer(number_integer_t value) override { return Scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return Scalar(value); }
  bool string(string_t& value) override { return Scalar(std::move(value)); }
  bool binary(binary_t& value) override { return Scalar(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& name) override {
    if (dropped_depth_ == 0) {
      member_place_ = MemberPlace(open_.back().place, name);
      member_ = std::move(name);
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
    error_ = error.what();
    return false;
  }

  Json& description() { return description_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    Place place;
    bool read_to_here = false;  // no later element is read
  };

  // Where the next value goes, and how much of it is kept; null when it is
  // dropped.
  std::pair<Json*, Place> Slot(bool container) {
    if (open_.empty()) return {&description_, Place::kTop};
    Frame& parent = open_.back();
    if (parent.value->is_object()) {
      if (member_place_ == Place::kDropped) return {nullptr, Place::kDropped};
      return {&(*parent.value)[member_], member_place_};
    }
    const Place place = ElementPlace(parent.place);
    // Texts and numbers among the formats are never read.
    if (place == Place::kDropped || parent.read_to_here ||
        (place == Place::kFormat && !container)) {
      return {nullptr, Place::kDropped};
    }
    parent.value->push_back(nullptr);
    return {&parent.value->back(), place};
  }

  // After a value was put in an array: the conversion may stop reading it.
  void Placed(const Json& value) {
    if (open_.empty()) return;
    Frame& parent = open_.back();
    if (!parent.value->is_object() && EndsTheReading(parent.place, value)) {
      parent.read_to_here = true;
    }
  }

  template <class Value>
  bool Scalar(Value&& value) {
    if (dropped_depth_ > 0) return true;
    if (Json* slot = Slot(false).first) {
      *slot = std::forward<Value>(value);
      Placed(*slot);
    }
    return true;
  }

  bool Open(Json empty) {
    if (dropped_depth_ > 0) {
      ++dropped_depth_;
      return true;
    }
    auto [slot, place] = Slot(true);
    if (slot == nullptr) {
      dropped_depth_ = 1;
      return true;
    }
    *slot = std::move(empty);
    Placed(*slot);
    // Only an object at the top is read as a description; of anything else
    // only its kind.
    if (open_.empty() && !slot->is_object()) place = Place::kBare;
    if (place == Place::kBare) {
      dropped_depth_ = 1;
      return true;
    }
    open_.push_back({slot, place});
    return true;
  }

  bool Close() {
    if (dropped_depth_ > 0) {
      --dropped_depth_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  Json description_;
  std::vector<Frame> open_;
  // Values open inside one that is dropped or kept bare.
  int dropped_depth_ = 0;
  std::string member_;
  Place member_place_ = Place::kDropped;
  std::string error_;
};

}  // namespace

Result<Json> ParseDescription(std::string_view text) {
  DescriptionBuilder builder;
  if (!Json::sax_parse(text, &builder)) {
    return Status::Error(builder.error().empty() ? "the resolver's output is not JSON"
                                                 : builder.error());
  }
  return std::move(builder.description());
}

namespace {

// A description from this size on leaves enough freed memory behind to be
// worth giving back at once.
constexpr size_t kLargeDescriptionBytes = size_t{1} << 20;

ConvertedMedia ConvertDescription(std::string_view text) {
  ConvertedMedia converted;
  Result<Json> parsed = ParseDescription(text);
  if (!parsed.ok()) {
    converted.status = parsed.status();
    return converted;
  }
  const Json& json = parsed.value();
  if (json.is_null()) return converted;
  if (!json.is_object()) {
    converted.status = Status::Error(std::string("the resolver's output is a JSON ") +
                                     json.type_name() + ", not an object");
    return converted;
  }
  if (Find(json, "uuid") == nullptr) return converted;
  if (const Json* error = Find(json, "error")) {
    converted.status = error->is_string() ? Status::Error(error->get_ref<const std::string&>())
                                          : NotA(Quoted("error"), "a string");
    return converted;
  }
  if (Find(json, "formats") != nullptr) {
    Result<rpc::MediaItem> item = YouToMediaItem(json);
    if (!item.ok()) {
      converted.status = item.status();
      return converted;
    }
    converted.media = std::move(item).value();
    std::string title_from;
    if (Status status = OptionalString(json, kTitleFromMember, &title_from); !status.ok()) {
      converted.status = status;
      converted.media.reset();
      return converted;
    }
    converted.title_from_file_name = title_from == kTitleFromFileName;
  } else if (Find(json, "entries") != nullptr) {
    auto list = YouToMediaList(json);
    if (!list.ok()) {
      converted.status = list.status();
      return converted;
    }
    converted.media = std::move(list.value().first);
    converted.items = std::move(list.value().second);
  } else {
    return converted;
  }
  converted.text = std::string(text);
  return converted;
}

}  // namespace

ConvertedMedia YouToMedia(std::string_view text) {
  ConvertedMedia converted = ConvertDescription(text);
  if (text.size() >= kLargeDescriptionBytes) platform::ReleaseFreedMemory();
  return converted;
}

Result<rpc::MediaMeta> YouToMediaMeta(const Json& object) {
  rpc::MediaMeta meta = NewMeta();
  for (auto [name, target] : {std::pair{"uuid", &meta.uuid}, std::pair{"title", &meta.title},
                              std::pair{"page", &meta.page}}) {
    if (Status status = RequiredString(object, name, target); !status.ok()) return status;
  }
  return meta;
}

Result<rpc::MediaItem> YouToMediaItem(const Json& object) {
  rpc::MediaItem item = NewMediaItem();
  Result<rpc::MediaMeta> meta = YouToMediaMeta(object);
  if (!meta.ok()) return meta.status();
  item.meta = std::move(meta).value();

  if (Status status = OptionalString(object, "protocol", &item.protocol); !status.ok()) {
    return status;
  }
  if (item.protocol.empty()) item.protocol = kDefaultProtocol;
  log::Print(">>protocol:", item.protocol);

  std::string thumbnail;
  if (Status status = OptionalString(object, "thumbnail", &thumbnail); !status.ok()) {
    return status;
  }
  item.thumbnail = ThumbnailFor(item.meta.page, thumbnail);

  if (AsciiLower(item.protocol) == kManifestProtocol) {
    if (Status status = RequiredString(object, "url", &item.manifest); !status.ok()) {
      return status;
    }
  }

  const Json* best_format = Find(object, "best-format");
  const std::string best_format_path = Quoted("best-format");
  if (best_format == nullptr) return Missing(best_format_path);
  if (!best_format->is_object()) return NotA(best_format_path, "an object");
  if (Status status = ReadBestFormat(*best_format, &item); !status.ok()) {
    return status.Prefixed(best_format_path + ".");
  }
  if (Status status = ReadAudioFormat(object, &item); !status.ok()) return status;

  item.status = rpc::DownloaderStatus::STOP;
  item.length = 0;
  item.duration = 0;
  item.is_live = false;
  // A description carries no download settings: the item has none until
  // they are chosen.
  item.__isset.settings = false;
  return item;
}

Result<std::pair<rpc::MediaList, std::vector<rpc::MediaItem>>> YouToMediaList(const Json& object) {
  rpc::MediaList list = NewMediaList();
  Result<rpc::MediaMeta> meta = YouToMediaMeta(object);
  if (!meta.ok()) return meta.status();
  list.meta = std::move(meta).value();
  list.meta.is_list = true;

  // A proposal only: the folder is neither made nor reserved here, the
  // intake that stores the list settles it.
  const std::string first = NumberedName(GetAbsPath(list), "", "");
  Result<std::string> folder = FindFreePath(first, NumberedCandidates(first, ""));
  if (!folder.ok()) return folder.status();
  list.meta.path = std::move(folder).value();

  const Json* entries = Find(object, "entries");
  const std::string entries_path = Quoted("entries");
  if (entries == nullptr) return Missing(entries_path);
  if (!entries->is_array()) return NotA(entries_path, "an array");
  std::vector<rpc::MediaItem> items;
  items.reserve(entries->size());
  list.items.reserve(entries->size());
  // A page the list names twice (a feed that repeats an item) is one entry.
  std::unordered_set<std::string> pages;
  size_t index = 0;
  for (const Json& entry : *entries) {
    const std::string entry_path = ElementPath(entries_path, index++);
    if (!entry.is_object()) return NotA(entry_path, "an object");
    Result<rpc::MediaMeta> entry_meta = YouEntryToMediaItem(entry);
    if (!entry_meta.ok()) return entry_meta.status().Prefixed(entry_path + ".");
    if (!pages.insert(entry_meta.value().page).second) continue;
    rpc::MediaItem item = NewMediaItem();
    item.meta = std::move(entry_meta).value();
    item.meta.parent = list.meta.uuid;
    list.items.push_back(item.meta.uuid);
    items.push_back(std::move(item));
  }
  return std::make_pair(std::move(list), std::move(items));
}

Result<rpc::MediaMeta> YouEntryToMediaItem(const Json& entry) {
  rpc::MediaMeta meta = NewMeta();
  if (Status status = RequiredString(entry, "page", &meta.page); !status.ok()) return status;
  if (Status status = OptionalString(entry, "title", &meta.title); !status.ok()) return status;
  meta.uuid = platform::NewUUID();
  return meta;
}

Result<rpc::MediaChunk> YouFormatToMediaChunk(const Json& format) {
  rpc::MediaChunk chunk = NewChunk();
  if (Status status = RequiredString(format, "url", &chunk.url); !status.ok()) return status;
  std::string length;
  if (Status status = RequiredString(format, "length", &length); !status.ok()) return status;
  chunk.length = ParseLength(length);

  std::string protocol;
  if (Status status = OptionalString(format, "protocol", &protocol); !status.ok()) return status;
  if (protocol == "rtmp" || protocol == "rtmpe") {
    for (const char* name : {"app", "playpath"}) {
      if (Status status = RequiredString(format, name, &chunk.extend_info[name]); !status.ok()) {
        return status;
      }
    }
    const Json* port = Find(format, "port");
    if (port == nullptr) return Missing(Quoted("port"));
    if (!port->is_number()) return NotA(Quoted("port"), "a number");
    chunk.extend_info["port"] = IntegerText(*port);
  }
  return chunk;
}

rpc::MediaItem UrlToMediaItem(const std::string& page_url) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = platform::NewUUID();
  item.meta.page = page_url;
  item.meta.time = LocalTimeNow();
  return item;
}

rpc::MediaList MediaInitMediaList(const Media& media) {
  rpc::MediaList list = NewMediaList();
  list.meta = NewMeta();
  if (const rpc::MediaMeta* meta = GetMeta(media)) {
    list.meta.uuid = meta->uuid;
    list.meta.title = meta->title;
  }
  list.meta.is_list = true;
  return list;
}

}  // namespace strandway
