// Feeds arbitrary bytes as a record's identifier, title and extension, and as
// a path, to the checks that keep callers' texts out of other folders. A name
// made from them always names an entry of its folder, the path made from it
// always lies inside the movie folder, and whatever LiesInside accepts does
// lie lexically below the folder; a record's file and thumbnail are trusted
// only inside the folder or as, or beside, the very file reserved for it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/media_paths.h"
#include "models/reserved_file.h"
#include "strandway_types.h"
#include "utils/path_inside.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace {

// Names the condition that failed before aborting, for the crash report.
void Check(bool holds, int line) {
  if (holds) return;
  std::fprintf(stderr, "caller_path_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}
#define CHECK(condition) Check((condition), __LINE__)

// A library of the root alone, in a movie folder that does not exist.
class RootOnly : public strandway::MediaSource {
 public:
  strandway::Result<strandway::Media> GetMedia(const std::string&) const override {
    return strandway::Status::Error("none");
  }
  std::string MoviePath() const override { return "/nonexistent-movies/m"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The identifier, title and extension, split at the first two newlines.
  const size_t first = input.find('\n');
  const size_t second = first == std::string::npos ? first : input.find('\n', first + 1);
  const std::string uuid = input.substr(0, first);
  const std::string title =
      first == std::string::npos ? "" : input.substr(first + 1, second - first - 1);
  const std::string extension = second == std::string::npos ? "" : input.substr(second + 1);

  if (strandway::IsCanonicalUuid(uuid)) CHECK(strandway::ClearPathString(uuid) == uuid);

  RootOnly source;
  strandway::rpc::MediaItem item;
  // Set, as in every stored record: metadata not set reads as none at all.
  item.__isset.meta = true;
  item.meta.uuid = uuid;
  item.meta.title = title;
  item.extension = extension;
  const std::string path = strandway::GetAbsPath(item, source);
  CHECK(strandway::LiesInside(source.MoviePath(), path));
  CHECK(strandway::LiesInside(source.MoviePath(), strandway::GetThumbnailAbsPath(item, source)));
  // The empty identifier is the root's, whose folder is the movie folder
  // itself; no caller's record gets it.
  if (!uuid.empty()) {
    strandway::rpc::MediaList list;
    list.__isset.meta = true;
    list.meta.uuid = uuid;
    list.meta.title = title;
    CHECK(strandway::LiesInside(source.MoviePath(), strandway::GetAbsPath(list, source)));
  }

  // Any text as a path: accepted only when, cleaned, it lies below.
  const std::string folder = "/nonexistent-movies/m";
  if (strandway::LiesInside(folder, input)) {
    const std::string cleaned = strandway::AbsPath(input);
    CHECK(cleaned.rfind(folder + "/", 0) == 0);
  }

  // Any text as a record's file, with the title as its note: trusted only as
  // exactly the noted file, or inside the folder.
  strandway::rpc::MediaMeta meta;
  meta.path = input;
  meta.extend_info[strandway::kReservedFileKey] = title;
  if (strandway::FileTrusted(meta, folder)) {
    CHECK(title == input || strandway::AbsPath(input).rfind(folder + "/", 0) == 0);
  }
  // Any text as its thumbnail, beside a file reserved outside the folder.
  const std::string before = "/nonexistent-before/b";
  meta.path = before + "/Clip.mp4";
  meta.extend_info[strandway::kReservedFileKey] = meta.path;
  meta.thumb_path = input;
  if (strandway::ThumbnailTrusted(meta, folder)) {
    const std::string cleaned = strandway::AbsPath(input);
    CHECK(cleaned.rfind(folder + "/", 0) == 0 || cleaned.rfind(before + "/thumbnails/", 0) == 0);
  }
  return 0;
}
