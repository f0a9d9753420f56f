/*
 * Names the files that a merged or converted download keeps beside its final path, and answers
 * from a record or from the disk which kind of job it is and how far it has come. A part map
 * doubles as the mark of a finished part: MarkPartComplete writes one covering the file's present
 * size, and PartComplete later tests the file against it. The mark must therefore follow the
 * part's last write.
 */
#include "operations/streamer/media_parts.h"

#include <sys/stat.h>

#include <algorithm>

#include "models/unfinished_file.h"
#include "operations/streamer/part_map.h"

namespace strandway {

std::string VideoPartPath(const std::string& path) { return path + ".video.part"; }
std::string AudioPartPath(const std::string& path) { return path + ".audio.part"; }
std::string SourcePartPath(const std::string& path) { return path + ".source.part"; }
std::string OutPartPath(const std::string& path) { return path + ".out.part"; }

std::vector<std::string> MediaPartPaths(const std::string& path) {
  std::vector<std::string> paths;
  for (const std::string& part : {VideoPartPath(path), AudioPartPath(path), SourcePartPath(path)}) {
    paths.push_back(part);
    paths.push_back(PartMapPath(part));
  }
  paths.push_back(OutPartPath(path));
  return paths;
}

std::optional<rpc::MediaChunk> ChunkOfRole(const rpc::MediaItem& item, const std::string& role) {
  for (const rpc::MediaChunk& chunk : item.chunks) {
    // A chunk without the role entry is passed over, and the first match wins if two chunks share
    // a role.
    auto found = chunk.extend_info.find(kChunkRole);
    if (found != chunk.extend_info.end() && found->second == role) return chunk;
  }
  return std::nullopt;
}

bool IsStreamPair(const rpc::MediaItem& item) {
  return ChunkOfRole(item, kVideoRole).has_value() && ChunkOfRole(item, kAudioRole).has_value();
}

AudioChoice AudioChoiceOf(const rpc::MediaItem& item) { return AudioChoiceOf(item.settings); }

bool NeedsMediaJob(const rpc::MediaItem& item) {
  return IsStreamPair(item) || AudioChoiceOf(item) != AudioChoice::kNone;
}

int64_t FileBytes(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return 0;
  return file.st_size;
}

bool DownloadBegun(const std::string& path) {
  if (path.empty()) return false;
  if (FileBytes(path) > 0 || FileBytes(UnfinishedPath(path)) > 0) return true;
  std::vector<std::string> beside = MediaPartPaths(path);
  beside.push_back(PartMapPath(path));
  beside.push_back(path + "_tmp");
  return std::any_of(beside.begin(), beside.end(), [](const std::string& file) {
    struct stat found {};
    // lstat does not follow links, so an empty file or a dangling link here counts as begun too.
    return ::lstat(file.c_str(), &found) == 0;
  });
}

bool PartComplete(const std::string& path) {
  Result<PartMap> map = PartMap::Load(PartMapPath(path));
  if (!map.ok()) return false;
  const int64_t total = map.value().total();
  // Size alone proves little, as a parted download gives its file the full length at the start:
  // 1000 bytes on disk with [0, 600) covered is incomplete.
  return total > 0 && FileBytes(path) == total && map.value().done().Covered() == total;
}

bool MarkPartComplete(const std::string& path) {
  const int64_t bytes = FileBytes(path);
  if (bytes <= 0) return false;
  // PartComplete never looks at the validator, so a default one will do.
  PartMap map(bytes, FileValidator{});
  map.done().Add(0, bytes);
  return map.Save(PartMapPath(path)).ok();
}

}  // namespace strandway
