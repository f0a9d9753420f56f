/*
 * Builds, queries and edits library records, and turns them into MessagePack bytes and back.
 * Writing goes from ToBinary through the ToJson helpers to Encode; reading goes from FromBinary
 * through Decode to a FieldReader for the record and further ones for its nested objects. The key
 * names are the stored format, so both directions must agree on them. A field of the wrong type
 * doesn't keep later fields from being read, and the first error is the one reported.
 * MediaFromBinary decodes the bytes as a list to learn from the metadata which kind of record they
 * hold.
 */
#include "models/media.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "models/rpc_text.h"

namespace strandway {
namespace {

using Json = nlohmann::json;

template <class Record>
Record WithMetaAndSettings() {
  Record record;
  record.__isset.meta = true;
  record.__isset.settings = true;
  return record;
}

// An empty map becomes an empty object, not null, so on reading it replaces the target's map
// instead of counting as absent.
Json MapToJson(const std::map<std::string, std::string>& map) { return Json(map); }

// ReadMeta looks up these same keys. A key changed here alone would make it find the field absent
// and keep the target's value, without an error.
Json MetaToJson(const rpc::MediaMeta& meta) {
  return Json{{"UUID", meta.uuid},
              {"Parent", meta.parent},
              {"IsList", meta.is_list},
              {"Time", meta.time},
              {"Title", meta.title},
              {"Page", meta.page},
              {"Path", meta.path},
              {"ThumbPath", meta.thumb_path},
              {"ExtendInfo", MapToJson(meta.extend_info)},
              {"HTTPHeaders", MapToJson(meta.http_headers)}};
}

Json SettingsToJson(const rpc::DownloadSettings& settings) {
  return Json{{"OutputType", settings.output_type},
              {"OutputFormat", settings.output_format},
              {"MaxHeight", settings.max_height}};
}

Json ChunkToJson(const rpc::MediaChunk& chunk) {
  return Json{{"URL", chunk.url},
              {"Path", chunk.path},
              {"Length", chunk.length},
              {"Duration", chunk.duration},
              {"ExtendInfo", MapToJson(chunk.extend_info)}};
}

Status Absent(const char* record, const char* field) {
  return Status::Error(std::string(record) + " cannot be stored: " + field + " is absent");
}

// The library's exceptions end here and become a Status. The result is binary and can hold zero
// bytes, so its size must travel with it.
Result<std::string> Encode(const Json& json) {
  try {
    std::vector<uint8_t> bytes = Json::to_msgpack(json);
    return std::string(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return Status::Error(e.what());
  }
}

// Field readers: a value of the wrong type is an error naming the field; null
// counts as absent and keeps the target.
class FieldReader {
 public:
  // Keeps only a reference: the JSON value must outlive the reader, and also the pointers that
  // Object and Array return into it.
  explicit FieldReader(const Json& object) : object_(object) {}

  // The target's type decides what is accepted. A floating-point target takes whole numbers too,
  // but an integer target refuses 12.0, as the library tells integers and floats apart. After a
  // refusal the target keeps its value.
  template <class T>
  void Scalar(const char* name, T* target) {
    const Json* value = Find(name);
    if (value == nullptr) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!value->is_boolean()) return Fail(name);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value->is_string()) return Fail(name);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!value->is_number()) return Fail(name);
    } else {
      if (!value->is_number_integer()) return Fail(name);
    }
    *target = value->get<T>();
  }

  // Starts from the present status, so an absent or mistyped field writes the same value back.
  // Within the class this method's name hides the Status type, which is why the type is written
  // strandway::Status here.
  void Status(const char* name, rpc::DownloaderStatus::type* target) {
    int64_t value = *target;
    Scalar(name, &value);
    *target = static_cast<rpc::DownloaderStatus::type>(value);
  }

  void StringMap(const char* name, std::map<std::string, std::string>* target) {
    const Json* value = Find(name);
    if (value == nullptr) return;
    if (!value->is_object()) return Fail(name);
    // Filled aside and moved over at the end, so that one wrong entry leaves the target as it was.
    // A null entry is wrong too; only a null in place of the whole map counts as absent.
    std::map<std::string, std::string> map;
    for (const auto& [key, entry] : value->items()) {
      if (!entry.is_string()) return Fail(name);
      map[key] = entry.get<std::string>();
    }
    *target = std::move(map);
  }

  void StringList(const char* name, std::vector<std::string>* target) {
    const Json* value = Find(name);
    if (value == nullptr) return;
    if (!value->is_array()) return Fail(name);
    std::vector<std::string> list;
    for (const Json& entry : *value) {
      if (!entry.is_string()) return Fail(name);
      list.push_back(entry.get<std::string>());
    }
    *target = std::move(list);
  }

  // The nested object under `name`, or null when absent (or wrong, which is
  // recorded as an error).
  const Json* Object(const char* name) {
    const Json* value = Find(name);
    if (value == nullptr) return nullptr;
    if (!value->is_object()) {
      Fail(name);
      return nullptr;
    }
    return value;
  }

  const Json* Array(const char* name) {
    const Json* value = Find(name);
    if (value == nullptr) return nullptr;
    if (!value->is_array()) {
      Fail(name);
      return nullptr;
    }
    return value;
  }

  // Takes the outcome of a nested reader without losing an earlier error. The nested fields have
  // been filled by then, whatever the outcome.
  void Merge(strandway::Status nested) {
    if (error_.ok()) error_ = std::move(nested);
  }
  strandway::Status result() const { return error_; }

 private:
  const Json* Find(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* name) {
    if (error_.ok())
      error_ =
          strandway::Status::Error(std::string("stored field ") + name + " has the wrong type");
  }

  const Json& object_;
  strandway::Status error_;
};

Status ReadMeta(const Json& json, rpc::MediaMeta* meta) {
  FieldReader in(json);
  in.Scalar("UUID", &meta->uuid);
  in.Scalar("Parent", &meta->parent);
  in.Scalar("IsList", &meta->is_list);
  in.Scalar("Time", &meta->time);
  in.Scalar("Title", &meta->title);
  in.Scalar("Page", &meta->page);
  in.Scalar("Path", &meta->path);
  in.Scalar("ThumbPath", &meta->thumb_path);
  in.StringMap("ExtendInfo", &meta->extend_info);
  in.StringMap("HTTPHeaders", &meta->http_headers);
  return in.result();
}

Status ReadSettings(const Json& json, rpc::DownloadSettings* settings) {
  FieldReader in(json);
  in.Scalar("OutputType", &settings->output_type);
  in.Scalar("OutputFormat", &settings->output_format);
  // Records stored before downloads had a height cap read as the best there is.
  in.Scalar("MaxHeight", &settings->max_height);
  return in.result();
}

Status ReadChunk(const Json& json, rpc::MediaChunk* chunk) {
  FieldReader in(json);
  in.Scalar("URL", &chunk->url);
  in.Scalar("Path", &chunk->path);
  in.Scalar("Length", &chunk->length);
  in.Scalar("Duration", &chunk->duration);
  in.StringMap("ExtendInfo", &chunk->extend_info);
  return in.result();
}

// The library's strict default also refuses bytes left over after the first value. Requiring a map
// here lets the readers look fields up by name.
Result<Json> Decode(std::string_view bytes) {
  try {
    Json json = Json::from_msgpack(bytes.begin(), bytes.end());
    if (!json.is_object()) return Status::Error("stored record is not a map");
    return json;
  } catch (const Json::exception& e) {
    return Status::Error(e.what());
  }
}

// The fields items and lists share.
template <class Record>
void ReadCommon(FieldReader& in, Record* record) {
  // The flag goes up only when the stored form has the section; with a missing one it stays as the
  // caller set it. An error inside the section doesn't take it down again.
  if (const Json* meta = in.Object("Meta")) {
    record->__isset.meta = true;
    in.Merge(ReadMeta(*meta, &record->meta));
  }
  in.Status("Status", &record->status);
  if (const Json* settings = in.Object("Settings")) {
    record->__isset.settings = true;
    in.Merge(ReadSettings(*settings, &record->settings));
  }
}

}  // namespace

rpc::MediaItem NewMediaItem() { return WithMetaAndSettings<rpc::MediaItem>(); }
rpc::MediaList NewMediaList() { return WithMetaAndSettings<rpc::MediaList>(); }

rpc::MediaList NewMediaListRoot() {
  rpc::MediaList root = NewMediaList();
  root.meta.uuid = kRootId;
  root.meta.is_list = true;
  root.meta.title = "Root";
  root.status = rpc::DownloaderStatus::STOP;
  return root;
}

bool IsList(const Media& media) { return std::holds_alternative<rpc::MediaList>(media); }

bool IsParsed(const rpc::MediaItem& item) {
  return item.__isset.meta && !item.meta.title.empty() && !item.chunks.empty();
}

bool IsPlayList(const rpc::MediaItem& /*item*/) { return false; }

const rpc::MediaMeta* GetMeta(const Media& media) {
  return std::visit(
      [](const auto& record) -> const rpc::MediaMeta* {
        return record.__isset.meta ? &record.meta : nullptr;
      },
      media);
}

rpc::MediaMeta* GetMeta(Media& media) {
  // The cast only takes off the const added on this line; the caller's record is itself mutable.
  return const_cast<rpc::MediaMeta*>(GetMeta(static_cast<const Media&>(media)));
}

const std::string& GetUUID(const Media& media) {
  // Static because a reference to it is returned and must outlive the call. With metadata present,
  // the reference points into `media` and lasts no longer than that record.
  static const std::string kNone;
  const rpc::MediaMeta* meta = GetMeta(media);
  return meta ? meta->uuid : kNone;
}

rpc::DownloaderStatus::type GetStatus(const Media& media) {
  return std::visit([](const auto& record) { return record.status; }, media);
}

bool IsDone(rpc::DownloaderStatus::type status) {
  return status == rpc::DownloaderStatus::FINISHED || status == rpc::DownloaderStatus::CONVERTED;
}

void SetStatus(Media& media, rpc::DownloaderStatus::type status) {
  std::visit([status](auto& record) { record.status = status; }, media);
}

void AddItem(rpc::MediaList& list, const std::string& uuid) {
  if (std::find(list.items.begin(), list.items.end(), uuid) == list.items.end()) {
    list.items.push_back(uuid);
  }
}

void RemoveItem(rpc::MediaList& list, const std::string& uuid) {
  auto it = std::find(list.items.begin(), list.items.end(), uuid);
  // Lists read from storage aren't checked for duplicates: with members a, b, a, removing a leaves
  // b, a.
  if (it != list.items.end()) list.items.erase(it);
}

std::vector<Media> MuxMediaArray(const std::vector<rpc::MediaItem>& items) {
  return std::vector<Media>(items.begin(), items.end());
}

std::pair<std::vector<rpc::MediaList>, std::vector<rpc::MediaItem>> DemuxMediaArray(
    const std::vector<Media>& medias) {
  std::pair<std::vector<rpc::MediaList>, std::vector<rpc::MediaItem>> split;
  for (const Media& media : medias) {
    if (const auto* list = std::get_if<rpc::MediaList>(&media)) {
      split.first.push_back(*list);
    } else if (const auto* item = std::get_if<rpc::MediaItem>(&media)) {
      split.second.push_back(*item);
    }
  }
  return split;
}

Result<std::string> ToBinary(const rpc::MediaItem& item) {
  if (!item.__isset.meta) return Absent("MediaItem", "Meta");
  if (!item.__isset.settings) return Absent("MediaItem", "Settings");
  // Made an array from the start, so that an item without chunks stores an empty array. A default
  // null would read back as absent and keep the target's chunks.
  Json chunks = Json::array();
  for (const rpc::MediaChunk& chunk : item.chunks) chunks.push_back(ChunkToJson(chunk));
  // The library keeps object keys sorted, so the stored order is alphabetical, not the one written
  // here. The status is stored as its number: renumbering the enum would change what stored
  // records mean.
  return Encode(Json{{"Meta", MetaToJson(item.meta)},
                     {"Manifest", item.manifest},
                     {"Extension", item.extension},
                     {"Thumbnail", item.thumbnail},
                     {"Protocol", item.protocol},
                     {"IsLive", item.is_live},
                     {"Length", item.length},
                     {"Duration", item.duration},
                     {"Status", static_cast<int64_t>(item.status)},
                     {"Chunks", std::move(chunks)},
                     {"Settings", SettingsToJson(item.settings)}});
}

Result<std::string> ToBinary(const rpc::MediaList& list) {
  if (!list.__isset.meta) return Absent("MediaList", "Meta");
  if (!list.__isset.settings) return Absent("MediaList", "Settings");
  return Encode(Json{{"Meta", MetaToJson(list.meta)},
                     {"Items", list.items},
                     {"Status", static_cast<int64_t>(list.status)},
                     {"Settings", SettingsToJson(list.settings)}});
}

Result<std::string> ToBinary(const Media& media) {
  // Each record type matches its own overload exactly, which wins over a conversion back to Media,
  // so this doesn't call itself.
  return std::visit([](const auto& record) { return ToBinary(record); }, media);
}

Status FromBinary(std::string_view bytes, rpc::MediaItem* item) {
  Result<Json> json = Decode(bytes);
  if (!json.ok()) return json.status();
  FieldReader in(json.value());
  ReadCommon(in, item);
  in.Scalar("Manifest", &item->manifest);
  in.Scalar("Extension", &item->extension);
  in.Scalar("Thumbnail", &item->thumbnail);
  in.Scalar("Protocol", &item->protocol);
  in.Scalar("IsLive", &item->is_live);
  in.Scalar("Length", &item->length);
  in.Scalar("Duration", &item->duration);
  if (const Json* chunks = in.Array("Chunks")) {
    // Stored chunks replace the record's instead of adding to them. A chunk with a mistyped field
    // is still appended, but an entry that is no map ends the loop: of a map, 5 and a map, only
    // the first is kept.
    item->chunks.clear();
    for (const Json& entry : *chunks) {
      rpc::MediaChunk chunk;
      if (!entry.is_object()) {
        in.Merge(Status::Error("stored field Chunks has the wrong type"));
        break;
      }
      in.Merge(ReadChunk(entry, &chunk));
      item->chunks.push_back(std::move(chunk));
    }
  }
  return in.result();
}

Status FromBinary(std::string_view bytes, rpc::MediaList* list) {
  Result<Json> json = Decode(bytes);
  if (!json.ok()) return json.status();
  FieldReader in(json.value());
  ReadCommon(in, list);
  in.StringList("Items", &list->items);
  return in.result();
}

// Expects the metadata map itself as the bytes' top level. In a whole record these keys sit one
// level down under "Meta", so none would be found and `meta` would stay unchanged with an OK
// status.
Status FromBinary(std::string_view bytes, rpc::MediaMeta* meta) {
  Result<Json> json = Decode(bytes);
  if (!json.ok()) return json.status();
  return ReadMeta(json.value(), meta);
}

Result<Media> MediaFromBinary(std::string_view bytes) {
  // An item's bytes decode as a list too: names a list lacks are skipped, and without "Items" the
  // members stay empty. Items are thus decoded twice, the second time into a new record that takes
  // their own fields as well.
  rpc::MediaList list = NewMediaList();
  Status decoded = FromBinary(bytes, &list);
  if (!decoded.ok()) return decoded;
  if (list.meta.is_list) return Media(std::move(list));
  rpc::MediaItem item = NewMediaItem();
  decoded = FromBinary(bytes, &item);
  if (!decoded.ok()) return decoded;
  return Media(std::move(item));
}

}  // namespace strandway

namespace strandway::rpc {
std::string ToLogText(const Media& media) {
  // The inner call needs an overload for the concrete record type. Without one, the record would
  // convert back to Media and this function would call itself without end.
  return std::visit([](const auto& record) { return ToLogText(record); }, media);
}
}  // namespace strandway::rpc
