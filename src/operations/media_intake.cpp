#include "operations/media_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "models/download_choice.h"
#include "models/format_choice.h"
#include "models/media.h"
#include "models/media_database.h"
#include "models/media_paths.h"
#include "models/media_source.h"
#include "operations/streamer/media_parts.h"
#include "operations/youtube_dl.h"
#include "utils/free_path.h"
#include "utils/path_inside.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;

// How many names an item's file is tried under when each is found taken
// only as the file is made.
constexpr int kMakeAttempts = 3;

// Creates the folders of `path` and a new empty file at it; false (with
// errno) when the file could not be made, also when something appeared at
// the path since it was found free: the file is the record's only when the
// engine made it.
bool CreateEmptyFile(const std::string& path) {
  // A folder that cannot be made shows up as the file not being made.
  MakeFolders(FolderOf(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Candidate n of an item's file: the number goes in front of the extension
// of the previous candidate's file name, so the names grow as Title.mp4,
// Title1.mp4, Title12.mp4. Only the file name changes, never its folder; an
// item without an extension gets the number appended.
std::string NextItemCandidate(const std::string& previous, int n, const std::string& extension) {
  std::string::size_type name_start = previous.find_last_of('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  std::string name = previous.substr(name_start);
  std::string number = std::to_string(n);
  if (extension.empty()) return previous + number;
  std::string renamed;
  for (std::string::size_type from = 0;;) {
    std::string::size_type at = name.find(extension, from);
    if (at == std::string::npos) {
      renamed += name.substr(from);
      break;
    }
    renamed += name.substr(from, at - from) + number + extension;
    from = at + extension.size();
  }
  return previous.substr(0, name_start) + renamed;
}

// A record under a downloading list waits its turn; otherwise it takes its
// list's status.
DownloaderStatus::type StatusUnder(const Media& parent) {
  DownloaderStatus::type status = GetStatus(parent);
  return status == DownloaderStatus::DOWNLOADING ? DownloaderStatus::PENDING : status;
}

// A refreshed record stays in the download queue, keeps downloading, or
// stays paused; one whose file is chosen stays done as well. Others take
// their list's status.
bool KeepsStatusThroughRefresh(DownloaderStatus::type status, bool has_target) {
  switch (status) {
    case DownloaderStatus::PENDING:
    case DownloaderStatus::DOWNLOADING:
    case DownloaderStatus::PAUSE:
      return true;
    case DownloaderStatus::FINISHED:
    case DownloaderStatus::CONVERTED:
      return has_target;
    default:
      return false;
  }
}

// Protocols downloaded by the segmented-stream plug-in from a manifest.
bool IsStreamProtocol(const std::string& protocol) {
  const std::string lower = AsciiLower(protocol);
  return lower.find("m3u8") != std::string::npos || lower.find("f4m") != std::string::npos ||
         lower == "hls" || lower == "hds" || lower == "dash";
}

// An item of a video-only and an audio-only file to be merged.
bool IsPair(const rpc::MediaItem& item) {
  return std::any_of(item.chunks.begin(), item.chunks.end(), [](const rpc::MediaChunk& chunk) {
    return chunk.extend_info.count(kChunkRole) > 0;
  });
}

const rpc::DownloadSettings* SettingsOf(const Media& media) {
  return std::visit(
      [](const auto& record) { return record.__isset.settings ? &record.settings : nullptr; },
      media);
}

// Replaces the stored record `uuid` with `media`, unless it was removed
// meanwhile (a save would bring it back without a place in any list).
Status Replace(const std::string& uuid, const Media& media) {
  return GetMediaDatabase().UpdateMedia(uuid, [&](Media& current) {
    current = media;
    return true;
  });
}

// Whether `stored` names an empty file the engine made for it, under
// another extension than `extension`, and has not begun to download into it
// or beside it.
bool NotBegunUnderAnotherExtension(const rpc::MediaItem& stored, const std::string& extension) {
  const std::string& path = stored.meta.path;
  if (extension.empty() || stored.extension == extension || !FileReserved(stored)) return false;
  if (stored.status == DownloaderStatus::DOWNLOADING || IsDone(stored.status)) return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return !DownloadBegun(path);
}

}  // namespace

Result<std::string> ReserveItemPath(const rpc::MediaItem& item) {
  const std::string movies = MovieFolder();
  const std::string first = GetAbsPath(item);
  // Checked before anything is made: no folder is created outside either.
  if (Status inside = CheckInside(movies, first, "The download file"); !inside.ok()) {
    return inside;
  }
  const std::string extension = item.extension;
  // A name found free can still be taken when the file is made (a link that
  // leads nowhere looks free, as does a file made meanwhile): the next name
  // is tried then.
  Result<std::string> path = Status::Error("");
  for (int attempt = 0;; ++attempt) {
    int made_error = 0;
    path = ChooseFreePath(
        first,
        WithinNameLimit([&](const std::string& previous,
                            int n) { return NextItemCandidate(previous, n, extension); },
                        item.meta.uuid, extension),
        [&](const std::string& chosen) {
          if (CreateEmptyFile(chosen)) return true;
          made_error = errno;
          return false;
        });
    if (!path.ok() || made_error == 0) break;
    if (made_error != EEXIST || attempt == kMakeAttempts - 1) {
      return Status::Error("The download file " + path.value() +
                           " could not be made: " + std::strerror(made_error));
    }
  }
  if (!path.ok()) return path.status();
  if (Status inside = CheckInside(movies, path.value(), "The download file"); !inside.ok()) {
    return inside;
  }
  return path;
}

ConvertedMedia PageToMedia(const std::string& page_url) {
  ResolverOutput output = GetYoutubeDL().Parse(page_url);
  if (!output.status.ok()) return ConvertedMedia{};
  return YouToMedia(output.text);
}

rpc::MediaItem& fixBySettings(rpc::MediaItem& item, std::string_view json) {
  const AudioChoice choice = AudioChoiceOf(item.settings);
  const bool mp3 = choice == AudioChoice::kMp3;
  const bool audio = choice != AudioChoice::kNone;
  const int max_height = std::max(item.settings.max_height, 0);
  // The best video is what the resolver described.
  if (!audio && max_height == 0) return item;
  if (audio) item.extension = mp3 ? ".mp3" : ".m4a";
  // A stream's variant or representations are chosen by the plug-in, with
  // the record's choice.
  if (IsStreamProtocol(item.protocol)) return item;

  // Only the members it reads: the whole document of a large description
  // would cost many times the text's size.
  Result<nlohmann::json> parsed = ParseDescription(json);
  if (!parsed.ok() || !parsed.value().is_object()) return item;
  const nlohmann::json& description = parsed.value();
  auto formats = description.find("formats");
  if (formats == description.end() || !formats->is_array()) return item;
  std::vector<const nlohmann::json*> forms;
  std::vector<FormatFacts> facts;
  for (const nlohmann::json& format : *formats) {
    if (!format.is_object()) continue;
    forms.push_back(&format);
    facts.push_back(FactsOfFormat(format));
  }
  const FormatPick pick = ChooseFormats(facts, QualityChoice{max_height, audio});
  if (!pick.main) return item;

  Result<rpc::MediaChunk> main = YouFormatToMediaChunk(*forms[*pick.main]);
  if (!main.ok()) return item;
  rpc::MediaChunk chunk = std::move(main).value();
  if (pick.manifest && !facts[*pick.main].manifest_url.empty()) {
    chunk.url = facts[*pick.main].manifest_url;
  }
  std::vector<rpc::MediaChunk> chunks = {std::move(chunk)};
  if (pick.audio) {
    Result<rpc::MediaChunk> audio_chunk = YouFormatToMediaChunk(*forms[*pick.audio]);
    if (!audio_chunk.ok()) return item;
    chunks.front().extend_info[kChunkRole] = kVideoRole;
    chunks.push_back(std::move(audio_chunk).value());
    chunks.back().extend_info[kChunkRole] = kAudioRole;
  }

  if (pick.manifest) {
    item.protocol = TransportOf(facts[*pick.main]) == FormatTransport::kDash ? "dash" : "m3u8";
  }
  // A form that names no extension leaves the item's.
  if (!audio && !pick.extension.empty()) item.extension = pick.extension;
  if (audio && !pick.manifest && !IsPair(item) && !item.chunks.empty()) {
    // One file in place of the first; as a description of several pieces
    // has always been taken.
    item.chunks.front() = std::move(chunks.front());
  } else {
    item.chunks = std::move(chunks);
  }
  return item;
}

Status HandleMediaItem(const std::string& uuid, rpc::MediaItem item, std::string_view json) {
  MediaDatabase& db = GetMediaDatabase();
  Result<Media> stored = db.GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  const rpc::MediaMeta* stored_meta = GetMeta(stored.value());
  item.meta.uuid = GetUUID(stored.value());
  if (stored_meta != nullptr) {
    item.meta.parent = stored_meta->parent;
    item.meta.time = stored_meta->time;
  }
  item.status = GetStatus(stored.value());
  if (const rpc::DownloadSettings* settings = SettingsOf(stored.value())) {
    item.settings = *settings;
    item.__isset.settings = true;
    fixBySettings(item, json);
  }

  // An item refreshed once more keeps its file and thumbnail, as a refresh
  // of expired addresses does: a finished file stays the record's, and a
  // running download goes on writing the file the record names.
  const auto* stored_item = std::get_if<rpc::MediaItem>(&stored.value());
  // A choice changed before the download began (audio instead of video, a
  // pair to merge into Matroska) names another kind of file: the empty file
  // made for the old one gives way to one named for the new.
  std::string given_up;
  if (stored_item != nullptr && NotBegunUnderAnotherExtension(*stored_item, item.extension)) {
    given_up = stored_item->meta.path;
  }
  const bool has_target =
      stored_item != nullptr && !stored_item->meta.path.empty() && given_up.empty();
  if (has_target) {
    item.meta.path = stored_item->meta.path;
    item.meta.thumb_path = stored_item->meta.thumb_path;
    KeepFileReservation(*stored_item, item);
  } else {
    Result<std::string> path = ReserveItemPath(item);
    if (!path.ok()) return path.status();
    item.meta.path = std::move(path).value();
    MarkFileReserved(item);
    item.meta.thumb_path = GetThumbnailAbsPath(item);
  }

  Result<Media> parent = db.GetMedia(item.meta.parent);
  std::optional<DownloaderStatus::type> under_parent;
  if (parent.ok()) under_parent = StatusUnder(parent.value());
  // Decided on the record as it is when it is replaced: a download started
  // or paused while the page was read keeps that status.
  Status replaced = db.UpdateMedia(uuid, [&](Media& current) {
    const DownloaderStatus::type now = GetStatus(current);
    if (KeepsStatusThroughRefresh(now, has_target)) {
      item.status = now;
    } else if (under_parent) {
      item.status = *under_parent;
    }
    current = item;
    return true;
  });
  std::error_code ignored;
  if (!replaced.ok() && !has_target) {
    // Removed meanwhile: the name is not needed any more.
    std::filesystem::remove(item.meta.path, ignored);
  }
  if (replaced.ok() && !given_up.empty()) std::filesystem::remove(given_up, ignored);
  return replaced;
}

Status HandleMediaList(const std::string& uuid, rpc::MediaList list,
                       std::vector<rpc::MediaItem> items) {
  MediaDatabase& db = GetMediaDatabase();
  Result<Media> stored = db.GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  const rpc::MediaMeta* stored_meta = GetMeta(stored.value());
  list.meta.uuid = GetUUID(stored.value());
  list.meta.is_list = true;
  if (stored_meta != nullptr) {
    list.meta.parent = stored_meta->parent;
    list.meta.time = stored_meta->time;
  }
  if (const rpc::DownloadSettings* settings = SettingsOf(stored.value())) {
    list.settings = *settings;
    list.__isset.settings = true;
  }

  std::string parent_path;
  Result<Media> parent = db.GetMedia(list.meta.parent);
  if (parent.ok()) {
    list.status = StatusUnder(parent.value());
    const rpc::MediaMeta* parent_meta = GetMeta(parent.value());
    parent_path = parent_meta != nullptr ? parent_meta->path : "";
    if (parent_path.empty()) parent_path = GetAbsPath(parent.value());
  }
  const std::string movies = MovieFolder();
  // A list whose parent is gone is filed as if it sat in the root.
  if (parent_path.empty()) parent_path = movies;

  for (rpc::MediaItem& item : items) {
    item.meta.parent = list.meta.uuid;
    item.settings = list.settings;
    item.__isset.settings = list.__isset.settings;
  }

  Result<std::string> folder = ChooseFreePath(
      AbsPath(JoinPath(parent_path, GetFolderName(list))),
      WithinNameLimit(
          [](const std::string& previous, int n) { return previous + std::to_string(n); },
          list.meta.uuid, ""));
  if (!folder.ok()) return folder.status();
  if (Status inside = CheckInside(movies, folder.value(), "The list's folder"); !inside.ok()) {
    return inside;
  }
  list.meta.path = std::move(folder).value();

  Replace(uuid, list);
  // A library that cannot be written says why; the refresh records it.
  return db.AddMediaList(list, items);
}

}  // namespace strandway
