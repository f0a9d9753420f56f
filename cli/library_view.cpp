/*
 * Keeps the engine's lists and items in two maps keyed by identifier and answers lookups from
 * them. Apply is where records change; List, Item and Meta hand out pointers into the maps, so a
 * later push can change or remove what they point at. The walks start at one list and follow
 * member identifiers back into the maps, and Resolve matches its text against what such a walk
 * reaches.
 */
#include "library_view.h"

#include "text_format.h"

namespace strandway::cli {
namespace {

// Lists hold lists; a library that names a list inside itself must still
// end the walk.
constexpr int kMaxDepth = 64;

}  // namespace

// An identifier sits in at most one of the two maps: storing a record as one kind erases it as the
// other. The index entry goes before the list it belongs to, because it views strings that the
// assignment or the erase may destroy.
void LibraryView::Apply(const Push& push) {
  if (const auto* lists = std::get_if<ListsPush>(&push)) {
    for (const rpc::MediaList& list : lists->lists) {
      items_.erase(list.meta.uuid);
      members_.lists.erase(list.meta.uuid);
      lists_[list.meta.uuid] = list;
    }
  } else if (const auto* items = std::get_if<ItemsPush>(&push)) {
    for (const rpc::MediaItem& item : items->items) {
      members_.lists.erase(item.meta.uuid);
      lists_.erase(item.meta.uuid);
      items_[item.meta.uuid] = item;
    }
  }
}

const rpc::MediaList* LibraryView::List(const std::string& uuid) const {
  auto found = lists_.find(uuid);
  return found == lists_.end() ? nullptr : &found->second;
}

const rpc::MediaItem* LibraryView::Item(const std::string& uuid) const {
  auto found = items_.find(uuid);
  return found == items_.end() ? nullptr : &found->second;
}

bool LibraryView::Names(const std::string& list_uuid, const std::string& member) const {
  const rpc::MediaList* list = List(list_uuid);
  if (!list) return false;
  // The set is filled only when the entry is new, so even a list without members is indexed just
  // once.
  auto [known, added] = members_.lists.try_emplace(list_uuid);
  if (added) known->second.insert(list->items.begin(), list->items.end());
  return known->second.count(member) > 0;
}

const rpc::MediaMeta* LibraryView::Meta(const std::string& uuid) const {
  if (const rpc::MediaList* list = List(uuid)) return &list->meta;
  if (const rpc::MediaItem* item = Item(uuid)) return &item->meta;
  return nullptr;
}

std::optional<rpc::DownloaderStatus::type> LibraryView::StatusOf(const std::string& uuid) const {
  if (const rpc::MediaList* list = List(uuid)) return list->status;
  if (const rpc::MediaItem* item = Item(uuid)) return item->status;
  return std::nullopt;
}

void LibraryView::Walk(const std::string& uuid, std::unordered_set<std::string>* seen,
                       std::vector<std::string>* out, int depth) const {
  const rpc::MediaList* list = List(uuid);
  if (!list || depth > kMaxDepth) return;
  for (const std::string& member : list->items) {
    // Members without a record are skipped, and so is the empty identifier, which keeps the root
    // out when a list names it.
    if (!Has(member) || member.empty()) continue;
    if (!seen->insert(member).second) continue;
    out->push_back(member);
    Walk(member, seen, out, depth + 1);
  }
}

std::vector<std::string> LibraryView::Reachable() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  Walk("", &seen, &out, 0);
  return out;
}

std::vector<LibraryView::Member> LibraryView::Below(const std::string& uuid) const {
  std::vector<Member> out;
  // The list walked from is never below itself, nor is the root.
  std::unordered_set<std::string> seen = {"", uuid};
  WalkBelow(uuid, 1, &seen, &out);
  return out;
}

// A record named by several lists keeps the depth of its first meeting in depth-first order: if
// the start names A and then x, and A names x too, x is reported at depth 2, not 1. Members
// without a record are reported as well, and the recursion into them ends at the null list.
void LibraryView::WalkBelow(const std::string& uuid, size_t depth,
                            std::unordered_set<std::string>* seen, std::vector<Member>* out) const {
  const rpc::MediaList* list = List(uuid);
  if (!list || depth > static_cast<size_t>(kMaxDepth)) return;
  for (const std::string& member : list->items) {
    if (!seen->insert(member).second) continue;
    out->push_back({member, depth});
    WalkBelow(member, depth + 1, seen, out);
  }
}

Result<std::string> LibraryView::Resolve(std::string_view text) const {
  if (text.empty()) return Status::Error("An empty identifier names no record.");
  std::vector<std::string> matches;
  for (const std::string& uuid : Reachable()) {
    // An exact match wins at once, even over longer identifiers already collected: with "abc" and
    // "ab" reachable, "ab" gives "ab" and is not ambiguous.
    if (uuid == text) return uuid;
    if (uuid.rfind(text, 0) == 0) matches.push_back(uuid);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return Status::Error("No record in the library has an identifier that begins with \"" +
                         std::string(text) + "\" (strandway ls lists them).");
  }
  std::string listed;
  for (size_t i = 0; i < matches.size() && i < 5; ++i) {
    if (i > 0) listed += ", ";
    listed += ShortId(matches[i]);
    listed += " (";
    // Meta is not null here, since Reachable yields only identifiers that have a record.
    listed += DisplayTitle(*Meta(matches[i]));
    listed += ")";
  }
  if (matches.size() > 5) listed += ", ...";
  // Put together piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
  // about a literal added to a temporary string.
  std::string message = "\"";
  message.append(text);
  message += "\" is the beginning of ";
  message += std::to_string(matches.size());
  message += " identifiers: ";
  message += listed;
  message += "; give more of it.";
  return Status::Error(message);
}

}  // namespace strandway::cli
