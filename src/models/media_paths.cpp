#include "models/media_paths.h"

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "models/base64.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace strandway {
namespace {

const char kThumbnailFolder[] = "thumbnails";
const char kThumbnailExtension[] = ".jpg";
// The name of a record whose title, identifier and extension give none.
const char kNoName[] = "unnamed";

// Whether `name` names an entry of its folder rather than the folder itself
// or the one above it.
bool NamesAnEntry(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The record's metadata; empty when it has none.
template <class Record>
const rpc::MediaMeta& MetaOf(const Record& record) {
  static const rpc::MediaMeta kNone;
  return record.__isset.meta ? record.meta : kNone;
}

// The name of a record's file (an item, with its extension) or folder (a
// list, with no extension) from its title.
std::string NameFromTitle(const rpc::MediaMeta& meta, std::string_view extension) {
  Result<std::string> title = DecodeBase64(meta.title);
  if (!title.ok()) log::Print("error:", title.status().message());
  std::string name = title.ok() ? ClearPathString(title.value() + std::string(extension)) : "";
  if (NamesAnEntry(name)) return name;
  // The identifier and extension come from callers as well: cleared like a
  // title, so that neither can climb out of the folder.
  name = ClearPathString(meta.uuid + std::string(extension));
  if (NamesAnEntry(name)) return name;
  return kNoName;
}

// The folder of the records filed under `parent_uuid`: the parent's fixed
// Meta.Path, else the parent list's folder; the root's when there is no
// such parent.
std::string FolderUnder(const std::string& parent_uuid, const MediaSource& source) {
  Result<Media> parent = source.GetMedia(parent_uuid);
  if (!parent.ok()) return source.MoviePath();
  const rpc::MediaMeta* meta = GetMeta(parent.value());
  if (meta != nullptr && !meta->path.empty()) return meta->path;
  if (const auto* list = std::get_if<rpc::MediaList>(&parent.value())) {
    return GetAbsPath(*list, source);
  }
  return source.MoviePath();
}

}  // namespace

std::string ClearPathString(std::string_view text) {
  static constexpr std::string_view kRemoved[] = {"\\", "/", ":",  "*",           "<",
                                                  ">",  "|", "\"", "\xe2\x80\x98"};
  // A control character has no place in a name; a NUL would even cut the
  // name short where the file system reads it.
  std::string cleared = WithoutControlCharacters(text);
  for (std::string_view removed : kRemoved) {
    std::string kept;
    kept.reserve(cleared.size());
    size_t from = 0;
    for (size_t at; (at = cleared.find(removed, from)) != std::string::npos;
         from = at + removed.size()) {
      kept.append(cleared, from, at - from);
    }
    kept.append(cleared, from);
    cleared = std::move(kept);
  }
  return cleared;
}

std::string GetAbsPath(const rpc::MediaItem& item, const MediaSource& source) {
  const rpc::MediaMeta& meta = MetaOf(item);
  std::string name = NameFromTitle(meta, item.extension);
  std::string folder = FolderUnder(meta.parent, source);
  return AbsPath(JoinPath(folder, name));
}

std::string MovieFolder(const MediaSource& source) { return AbsPath(source.MoviePath()); }

std::string GetFolderName(const rpc::MediaList& list) { return NameFromTitle(MetaOf(list), ""); }

std::string GetAbsPath(const rpc::MediaList& list, const MediaSource& source) {
  // Walk up to the root, collecting the names of the lists on the way.
  std::vector<std::string> names;
  std::set<std::string> passed;
  rpc::MediaList current = list;
  while (true) {
    const rpc::MediaMeta& meta = MetaOf(current);
    if (meta.uuid.empty() || !passed.insert(meta.uuid).second) break;
    names.push_back(NameFromTitle(meta, ""));
    Result<Media> parent = source.GetMedia(meta.parent);
    if (!parent.ok() || !std::holds_alternative<rpc::MediaList>(parent.value())) break;
    current = std::get<rpc::MediaList>(std::move(parent).value());
  }
  // The root's folder is the movie folder as configured; every list below
  // it is an absolute folder inside its parent's.
  std::string path = source.MoviePath();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path = AbsPath(JoinPath(path, *name));
    if (path.empty()) return "";
  }
  return path;
}

std::string GetAbsPath(const Media& media, const MediaSource& source) {
  return std::visit([&source](const auto& record) { return GetAbsPath(record, source); }, media);
}

std::string GetThumbnailAbsPath(const rpc::MediaItem& item, const MediaSource& source) {
  const rpc::MediaMeta& meta = MetaOf(item);
  std::string folder = JoinPath(FolderUnder(meta.parent, source), kThumbnailFolder);
  std::string name = ClearPathString(meta.uuid);
  if (!NamesAnEntry(name)) name = kNoName;
  return AbsPath(JoinPath(folder, name + kThumbnailExtension));
}

}  // namespace strandway
