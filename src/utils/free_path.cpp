#include "utils/free_path.h"

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "utils/paths.h"

namespace strandway {
namespace {

struct Reservations {
  std::mutex mu;
  std::unordered_set<std::string> paths;  // guarded by mu
};

// Allocated once and never deleted, so the set stays usable by threads that still run while static
// objects are destroyed.
Reservations& GetReservations() {
  static auto* reservations = new Reservations();
  return *reservations;
}

// Whether an unfinished download of `path` lies beside it: a download writes
// into "<path>.part" until it is whole, so that name is taken as much as the
// finished file's. A ".part" name longer than file names may be is never
// there (and the path may still be free).
bool UnfinishedBeside(const std::string& path) {
  const std::string part = path + ".part";
  if (part.size() - (part.find_last_of('/') + 1) > kMaxFileNameBytes) return false;
  return Exists(part);
}

// REQUIRES: reservations.mu held.
Result<std::string> FirstFree(const Reservations& reservations, const std::string& first,
                              const NextCandidate& next) {
  std::string candidate = first;
  for (int tried = 1;; ++tried) {
    if (!Exists(candidate) && !UnfinishedBeside(candidate) &&
        reservations.paths.count(candidate) == 0) {
      return candidate;
    }
    if (tried == kMaxFreePathCandidates) break;
    candidate = next(candidate, tried);
  }
  return Status::Error("No free name for " + first + ": it and the " +
                       std::to_string(kMaxFreePathCandidates - 1) +
                       " names made from it are taken or cannot be used. Move or rename the "
                       "files of that name, or choose another movie folder.");
}

}  // namespace

Result<std::string> ChooseFreePath(const std::string& first, const NextCandidate& next,
                                   const Reserve& reserve) {
  Reservations& reservations = GetReservations();
  std::lock_guard lock(reservations.mu);
  Result<std::string> chosen = FirstFree(reservations, first, next);
  // A path that `reserve` created is found by Exists from now on, so only the other ones need an
  // entry.
  if (chosen.ok() && (!reserve || !reserve(chosen.value()))) {
    reservations.paths.insert(chosen.value());
  }
  return chosen;
}

std::string NumberedName(const std::string& path, const std::string& number,
                         const std::string& suffix, size_t name_bytes) {
  std::string::size_type name_start = path.find_last_of('/') + 1;  // npos + 1 == 0
  std::string stem = path.substr(name_start);
  std::string end = number;
  if (!suffix.empty() && stem.size() >= suffix.size() &&
      stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
    stem.resize(stem.size() - suffix.size());
    end += suffix;
  }
  // What the number and suffix leave of the name; a suffix too long to
  // leave any gives a name that is never free, and the search ends.
  size_t room = name_bytes > end.size() ? name_bytes - end.size() : 0;
  if (stem.size() > room) {
    // Not inside a character: its continuation bytes are 10xxxxxx.
    while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
    stem.resize(room);
  }
  return path.substr(0, name_start) + stem + end;
}

NextCandidate NumberedCandidates(std::string first, std::string suffix, size_t name_bytes) {
  return [first = std::move(first), suffix = std::move(suffix), name_bytes](const std::string&,
                                                                            int n) {
    return NumberedName(first, std::to_string(n), suffix, name_bytes);
  };
}

Result<std::string> FindFreePath(const std::string& first, const NextCandidate& next) {
  Reservations& reservations = GetReservations();
  std::lock_guard lock(reservations.mu);
  return FirstFree(reservations, first, next);
}

}  // namespace strandway
