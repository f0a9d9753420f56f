#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "push.h"
#include "strandway_types.h"

namespace strandway::cli {

// The front end's copy of the engine's library, built from the records the
// engine pushes: each pushed list or item replaces what was known under its
// identifier. Reports do not change records (the engine pushes the record
// again when it stores a change). The root list has the empty identifier.
// Not thread-safe.
class LibraryView {
 public:
  // Takes in the records of a push; other pushes change nothing.
  void Apply(const Push& push);

  const rpc::MediaList* List(const std::string& uuid) const;
  const rpc::MediaItem* Item(const std::string& uuid) const;
  bool Has(const std::string& uuid) const { return List(uuid) || Item(uuid); }
  // The record's metadata; nothing when the record is unknown.
  const rpc::MediaMeta* Meta(const std::string& uuid) const;
  // The status of an item or a list; nothing when the record is unknown.
  std::optional<rpc::DownloaderStatus::type> StatusOf(const std::string& uuid) const;

  // True when list `list_uuid` is known and names `member`. Constant time
  // once the list has been asked about (its members are indexed then, until
  // a push replaces it): the root list can hold a million members.
  bool Names(const std::string& list_uuid, const std::string& member) const;

  // The identifiers of the records reachable from the root list, the root
  // excluded, depth first in list order.
  std::vector<std::string> Reachable() const;

  // A record below a list, and how deep: 1 for the list's own members.
  struct Member {
    std::string uuid;
    size_t depth = 0;
  };
  // The records below list `uuid`, depth first in list order, each once.
  // Members whose records have not arrived yet are among them (what they
  // are is not known yet); nothing is below those. Empty for an item.
  std::vector<Member> Below(const std::string& uuid) const;

  // The identifier that `text` stands for among the reachable records: the
  // identifier itself, or the one identifier that begins with it. Fails with
  // a text for the user when none or several do.
  Result<std::string> Resolve(std::string_view text) const;

 private:
  // The walks keep what they met in a hash set: a library holds hundreds of
  // thousands of records, and each is looked up once a walk.
  void Walk(const std::string& uuid, std::unordered_set<std::string>* seen,
            std::vector<std::string>* out, int depth) const;
  void WalkBelow(const std::string& uuid, size_t depth, std::unordered_set<std::string>* seen,
                 std::vector<Member>* out) const;

  std::unordered_map<std::string, rpc::MediaList> lists_;
  std::unordered_map<std::string, rpc::MediaItem> items_;
  // The members of lists asked about by Names, viewing the texts of the
  // lists in lists_: dropped whenever a push replaces or removes that list,
  // and never copied or moved with the view (a copy's texts are its own).
  struct MemberIndex {
    MemberIndex() = default;
    MemberIndex(const MemberIndex&) {}
    MemberIndex(MemberIndex&&) noexcept {}
    MemberIndex& operator=(const MemberIndex&) {
      lists.clear();
      return *this;
    }
    MemberIndex& operator=(MemberIndex&&) noexcept {
      lists.clear();
      return *this;
    }
    std::unordered_map<std::string, std::unordered_set<std::string_view>> lists;
  };
  mutable MemberIndex members_;
};

}  // namespace strandway::cli
