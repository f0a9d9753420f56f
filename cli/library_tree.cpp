#include "library_tree.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "download_choice.h"
#include "models/unfinished_file.h"
#include "text_format.h"
#include "utils/platform/file_space.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;

constexpr int kMaxDepth = 64;

struct Row {
  std::string id;
  std::string status;
  std::string size;
  std::string choice;  // what the download gives, when not the best video
  std::string title;   // with its tree prefix
  std::string path;
};

// The rows made so far, and what they are made from.
struct Table {
  const LibraryView& library;
  const SizeOnDisk& size_on_disk;
  std::vector<Row> rows;
  // The records shown so far (a hash set: the root list alone can name
  // hundreds of thousands).
  std::unordered_set<std::string> seen;
};

int64_t BytesOnDisk(const Table& table, const rpc::MediaItem& item) {
  return ItemBytesOnDisk(item, table.size_on_disk);
}

// The item's length; the size of its file while the server gave none, and
// of a failed download, which is what there is of it.
int64_t ItemSize(const Table& table, const rpc::MediaItem& item) {
  const int64_t length = ExpectedLength(item);
  if (item.status == DownloaderStatus::ERRORS) return BytesOnDisk(table, item);
  return length > 0 ? length : BytesOnDisk(table, item);
}

// The size of an item, or of the items below a list, each record counted
// once however often lists name it.
int64_t SizeOf(const Table& table, const std::string& uuid, std::unordered_set<std::string>* seen) {
  if (!seen->insert(uuid).second) return 0;
  if (const rpc::MediaItem* item = table.library.Item(uuid)) return ItemSize(table, *item);
  const rpc::MediaList* list = table.library.List(uuid);
  if (!list) return 0;
  int64_t total = 0;
  for (const std::string& member : list->items) {
    if (!member.empty()) total += SizeOf(table, member, seen);
  }
  return total;
}

// The item's status, with the share of its file on disk while it is under
// way, paused, or stopped part way.
std::string ItemStatus(const Table& table, const rpc::MediaItem& item) {
  const std::string shown = ShownStatus(item);
  const int64_t length = ExpectedLength(item);
  if (!Resolved(item) || length <= 0) return shown;
  const int64_t on_disk = BytesOnDisk(table, item);
  const bool part_way = item.status == DownloaderStatus::DOWNLOADING ||
                        item.status == DownloaderStatus::PAUSE ||
                        (item.status == DownloaderStatus::STOP && on_disk > 0);
  if (!part_way) return shown;
  return shown + " " + FormatPercent(ShareOnDisk(on_disk, length));
}

// A list's status as its entries tell it, with how many of them finished
// ("DOWNLOADING 2/5").
std::string ListStatus(const Table& table, const std::string& uuid) {
  const DownloaderStatus::type stored = *table.library.StatusOf(uuid);
  const EntryTally tally = TallyEntries(table.library, uuid);
  std::string status = ListStatusName(stored, tally);
  // The count is left out where it would add nothing: no entries, a list that failed itself, or
  // all entries finished. A list that reads FINISHED because the rest failed still gets it, as in
  // "FINISHED 3/5".
  if (tally.total == 0 || stored == DownloaderStatus::ERRORS || tally.finished == tally.total) {
    return status;
  }
  status.append(" ")
      .append(std::to_string(tally.finished))
      .append("/")
      .append(std::to_string(tally.total));
  return status;
}

Row RecordRow(const Table& table, const std::string& uuid) {
  const rpc::MediaMeta& meta = *table.library.Meta(uuid);
  std::unordered_set<std::string> counted;
  const int64_t size = SizeOf(table, uuid, &counted);
  Row row;
  row.id = ShortId(uuid);
  const rpc::MediaItem* item = table.library.Item(uuid);
  row.status = item ? ItemStatus(table, *item) : ListStatus(table, uuid);
  row.size = size > 0 ? FormatBytes(size) : "-";
  // A failed download: what is on disk, of the length the server gave.
  if (item && item->status == DownloaderStatus::ERRORS && ExpectedLength(*item) > 0 &&
      size != ExpectedLength(*item)) {
    row.size = FormatBytes(size) + " of " + FormatBytes(ExpectedLength(*item));
  }
  if (item) {
    row.choice = ChoiceText(item->settings);
  } else if (const rpc::MediaList* list = table.library.List(uuid)) {
    row.choice = ChoiceText(list->settings);
  }
  row.title = DisplayTitle(meta);
  if (*table.library.StatusOf(uuid) == DownloaderStatus::ERRORS) {
    const std::string error = ErrorText(meta);
    row.path = "error: " + (error.empty() ? std::string("no reason was recorded") : error);
  } else {
    row.path = meta.path;
  }
  return row;
}

// Adds the rows of the members of `list`; `indent` is the tree drawing that
// stands before the members' own branch marks.
void AddMembers(Table* table, const rpc::MediaList& list, const std::string& indent, bool top,
                int depth) {
  if (depth > kMaxDepth) return;
  std::vector<std::string> members;
  for (const std::string& member : list.items) {
    if (!member.empty() && table->library.Has(member) && table->seen.insert(member).second) {
      members.push_back(member);
    }
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& uuid = members[i];
    const bool last = i + 1 == members.size();
    Row row = RecordRow(*table, uuid);
    row.title = (top ? "" : indent + (last ? "`-- " : "|-- ")) + row.title;
    if (const rpc::MediaList* sub = table->library.List(uuid)) {
      row.title += "/";
      table->rows.push_back(row);
      AddMembers(table, *sub, top ? "" : indent + (last ? "    " : "|   "), false, depth + 1);
    } else {
      table->rows.push_back(row);
    }
  }
}

// Counts display columns rather than bytes, so titles with wide or multi-byte characters still
// line up. Text wider than the column is returned uncut.
std::string Pad(const std::string& text, size_t width) {
  size_t shown = DisplayWidth(text);
  return text + std::string(shown < width ? width - shown : 0, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  size_t shown = DisplayWidth(text);
  return std::string(shown < width ? width - shown : 0, ' ') + text;
}

}  // namespace

EntryTally TallyEntries(const LibraryView& library, const std::string& list_uuid) {
  EntryTally tally;
  for (const LibraryView::Member& member : library.Below(list_uuid)) {
    const rpc::MediaItem* item = library.Item(member.uuid);
    if (!item) continue;
    ++tally.total;
    tally.finished += Finished(item->status);
    tally.failed += item->status == DownloaderStatus::ERRORS;
    tally.active +=
        item->status == DownloaderStatus::DOWNLOADING || item->status == DownloaderStatus::PENDING;
    tally.paused += item->status == DownloaderStatus::PAUSE;
  }
  return tally;
}

// The order of the tests decides. Of five entries, three finished and two failed give FINISHED, as
// nothing is left to do; with one still pending it is DOWNLOADING, and with one paused and one
// stopped, PAUSE. Only an empty or failed list shows its stored status.
std::string ListStatusName(DownloaderStatus::type stored, const EntryTally& tally) {
  if (tally.total == 0 || stored == DownloaderStatus::ERRORS) return StatusName(stored);
  if (tally.finished == tally.total) return "FINISHED";
  return tally.active > 0                               ? "DOWNLOADING"
         : tally.finished + tally.failed == tally.total ? "FINISHED"
         : tally.paused > 0                             ? "PAUSE"
                                                        : "STOP";
}

std::string RecordStatusName(const LibraryView& library, const std::string& uuid) {
  if (const rpc::MediaItem* item = library.Item(uuid)) return ShownStatus(*item);
  return ListStatusName(*library.StatusOf(uuid), TallyEntries(library, uuid));
}

std::optional<std::string> TopLevelWithPage(const LibraryView& library, const std::string& page) {
  const rpc::MediaList* root = library.List("");
  if (!root) return std::nullopt;
  for (const std::string& member : root->items) {
    const rpc::MediaMeta* meta = library.Meta(member);
    if (!member.empty() && meta && meta->page == page) return member;
  }
  return std::nullopt;
}

std::optional<int64_t> FileSizeOnDisk(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    int64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      std::error_code ignored;
      // The join of a segmented stream writes its output in the folder as
      // the segments come: a copy of bytes counted already.
      if (entry.path().filename().string().rfind(kJoinOutputName, 0) == 0) continue;
      if (entry.is_regular_file(ignored)) {
        total += static_cast<int64_t>(entry.file_size(ignored));
      }
    }
    return total;
  }
  // A download in parts has its whole length from the start; only the
  // parts written so far take room.
  return platform::FileBytesHeld(path);
}

int64_t ItemBytesOnDisk(const rpc::MediaItem& item, const SizeOnDisk& size_on_disk) {
  if (item.meta.path.empty()) return 0;
  // The file once whole; until then its unfinished file or, for a segmented
  // stream, its segment folder (a file of an earlier engine lies at the
  // path itself).
  return std::max({size_on_disk(item.meta.path).value_or(0),
                   size_on_disk(UnfinishedPath(item.meta.path)).value_or(0),
                   size_on_disk(item.meta.path + "_tmp").value_or(0)});
}

double ShareOnDisk(int64_t bytes, int64_t length) {
  if (length <= 0 || bytes <= 0) return 0;
  // A length that is an estimate (a stream's) or out of date can be passed
  // by the bytes: the file is still not whole.
  return std::min(static_cast<double>(bytes) / static_cast<double>(length), kMostShareNotWhole);
}

std::string RenderLibrary(const LibraryView& library, const SizeOnDisk& size_on_disk,
                          size_t title_width) {
  const rpc::MediaList* root = library.List("");
  if (!root) return "";
  Table table{library, size_on_disk, {}, {}};
  AddMembers(&table, *root, "", true, 0);
  std::vector<Row>& rows = table.rows;
  if (rows.empty()) return "";

  Row head{"ID", "STATUS", "SIZE", "GIVES", "TITLE", "PATH"};
  size_t status_width = head.status.size();
  size_t size_width = head.size.size();
  size_t title_column = head.title.size();
  // Only a library where something else than the best video was asked for
  // has the column.
  size_t choice_width = 0;
  for (Row& row : rows) {
    row.title = FitWidth(row.title, title_width);
    status_width = std::max(status_width, row.status.size());
    size_width = std::max(size_width, row.size.size());
    title_column = std::max(title_column, DisplayWidth(row.title));
    choice_width = std::max(choice_width, DisplayWidth(row.choice));
  }
  if (choice_width > 0) choice_width = std::max(choice_width, DisplayWidth(head.choice));
  std::string out;
  rows.insert(rows.begin(), head);
  for (const Row& row : rows) {
    std::string line = Pad(row.id, 8) + "  " + Pad(row.status, status_width) + "  " +
                       PadLeft(row.size, size_width) + "  ";
    if (choice_width > 0) line += Pad(row.choice, choice_width) + "  ";
    line += Pad(row.title, title_column) + "  " + row.path;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string StoppedHint(const LibraryView& library) {
  size_t stopped = 0;
  for (const std::string& uuid : library.Reachable()) {
    const rpc::MediaItem* item = library.Item(uuid);
    // Lists yield a null item and add nothing. Paused downloads are not counted, although the
    // command named in the hint resumes them too.
    stopped += item && item->status == DownloaderStatus::STOP && Resolved(*item);
  }
  if (stopped == 0) return "";
  return std::to_string(stopped) + (stopped == 1 ? " download is" : " downloads are") +
         " stopped; strandway start --all resumes every stopped or paused download.";
}

}  // namespace strandway::cli
