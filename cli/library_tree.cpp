#include "library_tree.h"

#include <algorithm>
#include <set>
#include <vector>

#include "text_format.h"

namespace strandway::cli {
namespace {

constexpr int kMaxDepth = 64;

struct Row {
  std::string id;
  std::string status;
  std::string size;
  std::string title;  // with its tree prefix
  std::string path;
};

// The length of an item, or the lengths of the items below a list, each
// record counted once however often lists name it.
int64_t SizeOf(const LibraryView& library, const std::string& uuid, std::set<std::string>* seen) {
  if (!seen->insert(uuid).second) return 0;
  if (const rpc::MediaItem* item = library.Item(uuid)) return ExpectedLength(*item);
  const rpc::MediaList* list = library.List(uuid);
  if (!list) return 0;
  int64_t total = 0;
  for (const std::string& member : list->items) {
    if (!member.empty()) total += SizeOf(library, member, seen);
  }
  return total;
}

// Adds the rows of the members of `list`; `indent` is the tree drawing that
// stands before the members' own branch marks.
void AddMembers(const LibraryView& library, const rpc::MediaList& list, const std::string& indent,
                bool top, std::vector<Row>* rows, std::vector<std::string>* seen, int depth) {
  if (depth > kMaxDepth) return;
  std::vector<std::string> members;
  for (const std::string& member : list.items) {
    if (!member.empty() && library.Has(member) &&
        std::find(seen->begin(), seen->end(), member) == seen->end()) {
      members.push_back(member);
      seen->push_back(member);
    }
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& uuid = members[i];
    const bool last = i + 1 == members.size();
    const rpc::MediaMeta& meta = *library.Meta(uuid);
    std::set<std::string> counted;
    const int64_t size = SizeOf(library, uuid, &counted);
    Row row;
    row.id = ShortId(uuid);
    row.status = StatusName(*library.StatusOf(uuid));
    row.size = size > 0 ? FormatBytes(size) : "-";
    row.title = (top ? "" : indent + (last ? "`-- " : "|-- ")) + DisplayTitle(meta);
    const std::string error = ErrorText(meta);
    if (*library.StatusOf(uuid) == rpc::DownloaderStatus::ERRORS && !error.empty()) {
      row.path = "error: " + error;
    } else {
      row.path = meta.path;
    }
    if (const rpc::MediaList* sub = library.List(uuid)) {
      row.title += "/";
      rows->push_back(row);
      AddMembers(library, *sub, top ? "" : indent + (last ? "    " : "|   "), false, rows, seen,
                 depth + 1);
    } else {
      rows->push_back(row);
    }
  }
}

std::string Pad(const std::string& text, size_t width) {
  size_t shown = DisplayWidth(text);
  return text + std::string(shown < width ? width - shown : 0, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  size_t shown = DisplayWidth(text);
  return std::string(shown < width ? width - shown : 0, ' ') + text;
}

}  // namespace

std::string RenderLibrary(const LibraryView& library, size_t title_width) {
  const rpc::MediaList* root = library.List("");
  if (!root) return "";
  std::vector<Row> rows;
  std::vector<std::string> seen;
  AddMembers(library, *root, "", true, &rows, &seen, 0);
  if (rows.empty()) return "";

  Row head{"ID", "STATUS", "SIZE", "TITLE", "PATH"};
  size_t status_width = head.status.size();
  size_t size_width = head.size.size();
  size_t title_column = head.title.size();
  for (Row& row : rows) {
    row.title = FitWidth(row.title, title_width);
    status_width = std::max(status_width, row.status.size());
    size_width = std::max(size_width, row.size.size());
    title_column = std::max(title_column, DisplayWidth(row.title));
  }
  std::string out;
  rows.insert(rows.begin(), head);
  for (const Row& row : rows) {
    std::string line = Pad(row.id, 8) + "  " + Pad(row.status, status_width) + "  " +
                       PadLeft(row.size, size_width) + "  " + Pad(row.title, title_column) + "  " +
                       row.path;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace strandway::cli
