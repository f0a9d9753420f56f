/*
 * Finds an unused path by testing candidates against both the disk and a set of names held in
 * memory, all under one process-wide mutex. ChooseFreePath and FindFreePath run the same search,
 * but only the first leaves a claim behind. WithinNameLimit wraps a candidate generator before it
 * is handed to either of them.
 */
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

// REQUIRES: reservations.mu held.
Result<std::string> FirstFree(const Reservations& reservations, const std::string& first,
                              const NextCandidate& next) {
  std::string candidate = first;
  // `tried` counts the candidates looked at, `first` included, so with a limit of 10000 the last
  // call is next(candidate, 9999).
  for (int tried = 1;; ++tried) {
    if (!Exists(candidate) && reservations.paths.count(candidate) == 0) return candidate;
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

NextCandidate WithinNameLimit(NextCandidate next, std::string stem, std::string suffix) {
  return [next = std::move(next), stem = std::move(stem), suffix = std::move(suffix)](
             const std::string& previous, int n) {
    std::string candidate = next(previous, n);
    std::string::size_type name_start = candidate.find_last_of('/') + 1;  // npos + 1 == 0
    if (candidate.size() - name_start <= kMaxFileNameBytes) return candidate;
    // The number keeps shortened names apart.
    return candidate.substr(0, name_start) + stem + "-" + std::to_string(n) + suffix;
  };
}

Result<std::string> FindFreePath(const std::string& first, const NextCandidate& next) {
  Reservations& reservations = GetReservations();
  std::lock_guard lock(reservations.mu);
  return FirstFree(reservations, first, next);
}

}  // namespace strandway
