/*
 * Expands a list into its items with an explicit stack in place of recursion, reading each member
 * from the source only when its turn comes.
 */
#include "models/media_flatten.h"

#include <set>
#include <string>
#include <utility>
#include <variant>

namespace strandway {

std::vector<rpc::MediaItem> Flatten(const rpc::MediaItem& item) { return {item}; }

std::vector<rpc::MediaItem> Flatten(const rpc::MediaList& list, const MediaSource& source) {
  // The lists being walked, outermost first, each with its next member.
  struct Level {
    std::string uuid;
    std::vector<std::string> members;
    size_t next = 0;
  };
  std::vector<rpc::MediaItem> items;
  std::vector<Level> path;
  std::set<std::string> on_path;
  // A list without metadata counts as the root, so the root met again further down is recognised.
  std::string uuid = list.__isset.meta ? list.meta.uuid : kRootId;
  path.push_back({uuid, list.items});
  on_path.insert(uuid);
  while (!path.empty()) {
    Level& level = path.back();
    if (level.next == level.members.size()) {
      // Leaving the set here limits the check to ancestors: a list filed in two separate branches
      // is expanded twice.
      on_path.erase(level.uuid);
      path.pop_back();
      continue;
    }
    // Taken before the push_back below, which may reallocate path and leave level dangling.
    std::string member = level.members[level.next++];
    Result<Media> media = source.GetMedia(member);
    if (!media.ok()) continue;
    if (auto* item = std::get_if<rpc::MediaItem>(&media.value())) {
      items.push_back(std::move(*item));
    } else if (on_path.insert(member).second) {
      auto& sublist = std::get<rpc::MediaList>(media.value());
      path.push_back({std::move(member), std::move(sublist.items)});
    }
  }
  return items;
}

std::vector<rpc::MediaItem> Flatten(const Media& media, const MediaSource& source) {
  if (const auto* item = std::get_if<rpc::MediaItem>(&media)) return Flatten(*item);
  return Flatten(std::get<rpc::MediaList>(media), source);
}

}  // namespace strandway
