/*
 * Ties a record to its file by storing a copy of the path in the metadata map, and decides from
 * that which paths may be used. The note counts only while it equals the current path, so a later
 * path change voids it. The Check functions try the reservation first, then the movie folder; the
 * bool forms drop their error.
 */
#include "models/reserved_file.h"

#include <filesystem>

#include "utils/path_inside.h"

namespace strandway {

void MarkFileReserved(rpc::MediaItem& item) {
  item.meta.extend_info[kReservedFileKey] = item.meta.path;
  // Thrift omits an optional field whose flag is unset, and filling the map does not set it.
  item.meta.__isset.extend_info = true;
}

bool FileReserved(const rpc::MediaMeta& meta) {
  auto note = meta.extend_info.find(kReservedFileKey);
  return note != meta.extend_info.end() && !meta.path.empty() && note->second == meta.path;
}

bool FileReserved(const rpc::MediaItem& item) { return FileReserved(item.meta); }

void KeepFileReservation(const rpc::MediaItem& from, rpc::MediaItem& to) {
  auto note = from.meta.extend_info.find(kReservedFileKey);
  if (note == from.meta.extend_info.end()) {
    // A note left in `to` could still match its path.
    to.meta.extend_info.erase(kReservedFileKey);
  } else {
    to.meta.extend_info[kReservedFileKey] = note->second;
    to.meta.__isset.extend_info = true;
  }
}

void StripFileReservation(rpc::MediaMeta& meta) { meta.extend_info.erase(kReservedFileKey); }

bool FileTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder) {
  return CheckFileTrusted(meta, movie_folder, "The file").ok();
}

Status CheckFileTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder,
                        const std::string& what) {
  if (FileReserved(meta)) return Status();
  return CheckInside(movie_folder, meta.path, what);
}

namespace {

// The folder of thumbnails beside the file reserved for the record; empty
// when the record has no reserved file.
std::string ReservedThumbnailFolder(const rpc::MediaMeta& meta) {
  if (!FileReserved(meta)) return "";
  // Going through char8_t makes the bytes read as UTF-8 on Windows too.
  const std::filesystem::path folder =
      std::filesystem::path(std::u8string(meta.path.begin(), meta.path.end())).parent_path();
  // A bare "a.mp4" has no parent; "thumbnails" would then resolve against the working directory.
  if (folder.empty()) return "";
  const std::u8string text = (folder / "thumbnails").u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

bool ThumbnailTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder) {
  return CheckThumbnailTrusted(meta, movie_folder, "The thumbnail").ok();
}

Status CheckThumbnailTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder,
                             const std::string& what) {
  const std::string beside = ReservedThumbnailFolder(meta);
  // With "/old/a.mp4" reserved, "/old/thumbnails/a.jpg" passes even when the movie folder is
  // "/new".
  if (!beside.empty() && LiesInside(beside, meta.thumb_path)) return Status();
  return CheckInside(movie_folder, meta.thumb_path, what);
}

}  // namespace strandway
