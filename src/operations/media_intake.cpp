#include "operations/media_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "models/unfinished_file.h"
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

// Creates the folders of `path` and a new empty unfinished file for it
// (UnfinishedPath), which holds the name: nothing lies at the path itself
// until the file is whole. False (with errno) when the file could not be
// made, also when something appeared at either name since the path was
// found free (a link that leads nowhere counts): the file is the record's
// only when the engine made it, and its name must be free to take.
bool CreateEmptyFile(const std::string& path) {
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0) {
    errno = EEXIST;
    return false;
  }
  // A folder that cannot be made shows up as the file not being made.
  MakeFolders(FolderOf(path));
  const std::string unfinished = UnfinishedPath(path);
  int fd = ::open(unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The longest name an item's file gets: the files of its download beside
// it must fit as well.
constexpr size_t kItemNameBytes = kMaxFileNameBytes - kBesideNameBytes;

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

// The empty file the engine made for `stored` under another extension
// than `extension`, when the record has not begun to download into it or
// beside it: its unfinished file, or the file at its path that an earlier
// engine made. Empty when there is none such.
std::string NotBegunUnderAnotherExtension(const rpc::MediaItem& stored,
                                          const std::string& extension) {
  const std::string& path = stored.meta.path;
  if (extension.empty() || stored.extension == extension || !FileReserved(stored)) return "";
  if (stored.status == DownloaderStatus::DOWNLOADING || IsDone(stored.status)) return "";
  if (DownloadBegun(path)) return "";
  std::error_code error;
  for (const std::string& made : {UnfinishedPath(path), path}) {
    if (std::filesystem::is_regular_file(made, error)) return made;
  }
  return "";
}

}  // namespace

Result<std::string> ReserveItemPath(const rpc::MediaItem& item) {
  const std::string movies = MovieFolder();
  // A title longer than a file name may be is cut to fit; the record keeps
  // it whole.
  const std::string extension = item.extension;
  const std::string first = NumberedName(GetAbsPath(item), "", extension, kItemNameBytes);
  // Checked before anything is made: no folder is created outside either.
  if (Status inside = CheckInside(movies, first, "The download file"); !inside.ok()) {
    return inside;
  }
  // A name found free can still be taken when the file is made (a link that
  // leads nowhere looks free, as does a file made meanwhile): the next name
  // is tried then.
  Result<std::string> path = Status::Error("");
  for (int attempt = 0;; ++attempt) {
    int made_error = 0;
    path = ChooseFreePath(first, NumberedCandidates(first, extension, kItemNameBytes),
                          [&](const std::string& chosen) {
                            if (CreateEmptyFile(chosen)) return true;
                            made_error = errno;
                            return false;
                          });
    if (!path.ok() || made_error == 0) break;
    // A name whose unfinished file passes the name limit by its ".part" is
    // passed over: each such name is held as tried, so the search ends.
    if (made_error == ENAMETOOLONG) {
      --attempt;
      continue;
    }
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

Status HandleMediaItem(const std::string& uuid, rpc::MediaItem item, std::string_view json,
                       bool title_from_file_name) {
  MediaDatabase& db = GetMediaDatabase();
  Result<Media> stored = db.GetMedia(uuid);
  if (!stored.ok()) return stored.status();
  const rpc::MediaMeta* stored_meta = GetMeta(stored.value());
  item.meta.uuid = GetUUID(stored.value());
  if (stored_meta != nullptr) {
    item.meta.parent = stored_meta->parent;
    item.meta.time = stored_meta->time;
    // The name of a file (a feed's enclosure, say, often the same for every
    // entry) says less than the title the record's list gave it.
    if (title_from_file_name && !stored_meta->title.empty()) item.meta.title = stored_meta->title;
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
  if (stored_item != nullptr)
    given_up = NotBegunUnderAnotherExtension(*stored_item, item.extension);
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

  const std::string first =
      NumberedName(AbsPath(JoinPath(parent_path, GetFolderName(list))), "", "");
  Result<std::string> folder = ChooseFreePath(first, NumberedCandidates(first, ""));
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
